// EventDBMgr: the events store and its update of one evaluation.
#include "alerts/eventdbmgr.h"

#include <sqlite3.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "counters/counter.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

// Events updates committed in this process (tests and benchmarks).
std::atomic<int64_t> s_updateCommits{0};

bool IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

bool EqualsNoCase(const qxString& text, const char* other) { return strcasecmp(text.GetText(), other) == 0; }

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// The count of bad rounds at which an alert goes out: the counter's retry override when it sets
// one, else the server's notify-down count (the notification selection uses the same rule).
int64_t RetryThreshold(const CounterAlertInfo& r, const ConnectionDetails& server) {
    const int retryOverride = atoi(r.RetryOverride.GetText());
    return retryOverride != 0 ? retryOverride : server.notify_down_count;
}

// What a quiet record's value says of its open alert.
enum class QuietValue {
    kRead,            // a value: the alert recovers or closes as usual
    kNotReadableNow,  // "(n/a)" for now (host not reached, a figure not collected): held open
    kNoLongerApplies  // the counter does not apply any more: the alert ends, saying why
};

// Host figures are collected for the server (its System counters can be read).
bool HostFiguresCollected(const ConnectionDetails& server) {
    return server.is_sshneeded == 1 && strcasecmp(server.server_os.GetText(), "other") != 0;
}

// Judges a quiet record's value; endValue is the value an ended row keeps: the record's, or for a
// counter that no longer applies "(n/a) — <why>" (the record's own reason, or for a System
// counter of a server whose host figures are no longer collected, that).
QuietValue JudgeQuietValue(const CounterAlertInfo& r, const ConnectionDetails& server, std::string& endValue) {
    endValue.assign(r.Value.GetText(), r.Value.GetLength());
    if (!IsNotReadable(r.Value.GetText())) return QuietValue::kRead;
    if (NotApplicableReason(r.Value.GetText())) return QuietValue::kNoLongerApplies;
    if (strcasecmp(r.Catalog.GetText(), "System") == 0 && !HostFiguresCollected(server)) {
        endValue = NotApplicableValue("host figures are not collected for this server");
        return QuietValue::kNoLongerApplies;
    }
    return QuietValue::kNotReadableNow;
}

EventStatement::Param Number(int64_t value) {
    EventStatement::Param p;
    p.number = value;
    return p;
}

EventStatement::Param Text(const qxString& value) {
    EventStatement::Param p;
    p.isText = 1;
    p.text.assign(value.GetText(), value.GetLength());
    return p;
}

EventStatement::Param Text(const std::string& value) {
    EventStatement::Param p;
    p.isText = 1;
    p.text = value;
    return p;
}

// A multi-row INSERT ... SELECT ... UNION SELECT statement being gathered: every full one
// (kRowsPerStatement rows) goes to the queue as the next row arrives.
class MultiRowStatement {
public:
    // tail, when given, ends each statement (after the last row).
    MultiRowStatement(const char* head, int columns, const char* tail = nullptr)
        : m_head(head), m_columns(columns), m_tail(tail) {}

    void AddRow(std::vector<EventStatement::Param>&& values, std::vector<EventStatement>& queue) {
        if (m_current.rows == EventDBMgr::kRowsPerStatement) Flush(queue);
        if (m_current.rows == 0) {
            m_current.sql = m_head;
            m_current.sql += " SELECT ";
        } else {
            m_current.sql += " UNION SELECT ";
        }
        for (int i = 0; i < m_columns; ++i) m_current.sql += i ? ", ?" : "?";
        for (auto& v : values) m_current.params.push_back(std::move(v));
        ++m_current.rows;
    }
    int HasRows() const { return m_current.rows > 0; }
    void Flush(std::vector<EventStatement>& queue) {
        if (!m_current.rows) return;
        if (m_tail) m_current.sql += m_tail;
        queue.push_back(std::move(m_current));
        m_current = EventStatement();
    }

private:
    const char* m_head;
    int m_columns;
    const char* m_tail;
    EventStatement m_current;
};

bool BindParams(qxSQLite& db, sqlite3_stmt** stmt, const EventStatement& statement) {
    int index = 1;
    for (const auto& p : statement.params) {
        const int rc = p.isText ? db.BindText(stmt, index, p.text.c_str(), static_cast<int>(p.text.size())) : db.BindInt64(stmt, index, p.number);
        if (rc != SQLITE_OK) return false;
        ++index;
    }
    return true;
}

}  // namespace

int EventDBMgr::BusyHandler(void* user, int attempts) {
    if (IsSet(static_cast<qxEvent*>(user)) || ConfigMgr::IsCurrentThreadStopSignalled()) return 0;
    if (attempts >= 18000) return 0;
    SleepMilliseconds(10);
    return 1;
}

namespace {

// Steps a BEGIN/END/ROLLBACK statement. Every failure is logged with SQLite's message: a round
// whose events cannot be written must say why (a lock given up on at a stop included). A
// rollback that finds no open transaction (SQLite ended it itself after the failure already
// logged) adds nothing.
bool StepTransaction(qxSQLite& db, sqlite3_stmt* stmt, const char* sql, const ConnectionDetails* server) {
    const int rc = sqlite3_step(stmt);
    const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
    if (!ok && !(strncmp(sql, "ROLLBACK", 8) == 0 && sqlite3_get_autocommit(db.GetHandle())))
        qxLogError(__FILE__, __LINE__, -1, server ? server->name.GetText() : nullptr,
                   "HandleTransaction: Unable to execute SQLite statement %s -- %s", sql, db.GetErrorText());
    return ok;
}

void LogTransactionPrepare(qxSQLite& db, const char* sql, const ConnectionDetails* server) {
    qxLogError(__FILE__, __LINE__, -1, server ? server->name.GetText() : nullptr,
               "HandleTransaction: Unable to prepare SQLite statement %s-- %s", sql, db.GetErrorText());
}

}  // namespace

bool EventDBMgr::HandleTransaction(qxSQLite& db, const char* sql, const ConnectionDetails* server, qxEvent* stop) {
    (void)stop;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        LogTransactionPrepare(db, sql, server);
        sqlite3_finalize(stmt);
        return false;
    }
    const bool ok = StepTransaction(db, stmt, sql, server);
    sqlite3_finalize(stmt);
    return ok;
}

bool EventDBMgr::HandleTransaction(EventsConnection& kept, qxSQLite& db, const char* sql,
                                   const ConnectionDetails* server) {
    sqlite3_stmt* stmt = kept.Statement(sql);
    if (!stmt) {
        LogTransactionPrepare(db, sql, server);
        return false;
    }
    const bool ok = StepTransaction(db, stmt, sql, server);
    EventsConnection::Release(stmt);
    return ok;
}

bool EventDBMgr::vExecuteSQLiteQuery(qxSQLite& db, const char* sql, sqlite3_stmt** stmt) {
    *stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql, -1, stmt, nullptr) != SQLITE_OK) {
        qxLogError(__FILE__, __LINE__, -1, db.GetServerName(),
                   "vExecuteSQLiteQuery: Unable to prepare SQLite statement %s-- %s", sql, db.GetErrorText());
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return false;
    }
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        qxLogError(__FILE__, __LINE__, -1, db.GetServerName(),
                   "vExecuteSQLiteQuery: Unable to execute SQLite statement %s -- %s", sql, db.GetErrorText());
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return false;
    }
    return true;
}

bool EventDBMgr::ExecuteUpdateEventQueries(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                           const std::vector<EventStatement>& queue) {
    if (queue.empty()) return true;
    if (!HandleTransaction(kept, db, "BEGIN IMMEDIATE TRANSACTION", &server)) return false;
    const char* name = server.name.GetText();
    // A file from before the recoveries' record gets its column with the first write.
    if (!AddRecoveryColumn(db, &kept)) {
        HandleTransaction(kept, db, "ROLLBACK TRANSACTION", &server);
        return false;
    }
    for (const auto& statement : queue) {
        sqlite3_stmt* stmt = kept.Statement(statement.sql);
        const char* failed = nullptr;
        if (!stmt || !BindParams(db, &stmt, statement)) {
            failed = "prepare";
        } else {
            const int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) failed = "step";
        }
        if (failed)
            qxLogError(__FILE__, __LINE__, -1, name, "ExecuteUpdateEventQueries: Unable to %s SQLite statement -- %s",
                       failed, db.GetErrorText());
        EventsConnection::Release(stmt);
        if (failed) {
            HandleTransaction(kept, db, "ROLLBACK TRANSACTION", &server);
            return false;
        }
    }
    if (HandleTransaction(kept, db, "END TRANSACTION", &server)) {
        s_updateCommits.fetch_add(1);
        return true;
    }
    HandleTransaction(kept, db, "ROLLBACK TRANSACTION", &server);
    return false;
}

int64_t EventDBMgr::UpdateCommitsForTest() { return s_updateCommits.load(); }

EventsConnection::EventsConnection() = default;

EventsConnection::~EventsConnection() { Close(); }

void EventsConnection::FinalizeStatements() {
    for (auto& kept : m_statements) sqlite3_finalize(kept.stmt);
    m_statements.clear();
    m_keptBytes = 0;
}

void EventsConnection::Close() {
    FinalizeStatements();
    delete m_db;
    m_db = nullptr;
    m_counted.known = false;
    m_notifiable.known = false;
}

sqlite3_stmt* EventsConnection::Statement(const std::string& sql) {
    if (!m_db) return nullptr;
    ++m_uses;
    for (auto& kept : m_statements)
        if (kept.sql == sql) {
            kept.used = m_uses;
            return kept.stmt;
        }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db->GetHandle(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    ++m_prepares;
    const size_t bytes = static_cast<size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
    // The least recently used ones go while the kept ones are too many or too large (every
    // caller has reset its statement before this call).
    while (!m_statements.empty() &&
           (m_statements.size() >= kMaxStatements || m_keptBytes + bytes > kMaxStatementBytes)) {
        auto oldest = m_statements.begin();
        for (auto it = m_statements.begin(); it != m_statements.end(); ++it)
            if (it->used < oldest->used) oldest = it;
        sqlite3_finalize(oldest->stmt);
        m_keptBytes -= oldest->bytes;
        m_statements.erase(oldest);
    }
    m_statements.push_back(Kept{sql, stmt, m_uses, bytes});
    m_keptBytes += bytes;
    return stmt;
}

void EventsConnection::Release(sqlite3_stmt* stmt) {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

qxSQLite* EventsConnection::Get(const ConnectionDetails& server, qxEvent* stop) {
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "events.data");
    if (m_db && !m_file.IsStill(path.GetText())) Close();
    if (!m_db) {
        auto* db = new qxSQLite(g_MainLog, nullptr, server.name.GetText());
        if (!db->Open(path.GetText(), 0, 0)) {
            qxLogError(__FILE__, __LINE__, -1, nullptr, "UpdateEventTable: Unable to open SQLite DB - %s",
                       db->GetErrorText());
            delete db;
            return nullptr;
        }
        // Closing without a checkpoint: commits are durable in the WAL, which the commits' own
        // automatic checkpoints keep short, and a file replaced meanwhile never loses the new
        // file's WAL to this connection's close.
        db->KeepWalOnClose();
        qxString error;
        if (!db->Exec(qxSQLite::kKeptWalLimitSql, error))
            qxLogError(__FILE__, __LINE__, -1, server.name.GetText(),
                       "UpdateEventTable: PRAGMA journal_size_limit - %s", error.GetText());
        m_db = db;
        m_file.Note(path.GetText());
        ++m_opens;
    }
    sqlite3_busy_handler(m_db->GetHandle(), &EventDBMgr::BusyHandler, stop);
    return m_db;
}

bool EventDBMgr::UpdateEventTable(const ConnectionDetails& server, const CounterAlertInfo* records, int count,
                                  int connected, qxEvent* stop, EventsConnection& kept) {
    if (IsSet(stop) || count <= 0 || !records) return false;
    qxSQLite* db = kept.Get(server, stop);
    return db && UpdateEventTableOn(kept, *db, server, records, count, connected, stop);
}

bool EventDBMgr::UpdateEventTable(const ConnectionDetails& server, const CounterAlertInfo* records, int count,
                                  int connected, qxEvent* stop) {
    if (IsSet(stop) || count <= 0 || !records) return false;
    EventsConnection once;
    qxSQLite* db = once.Get(server, stop);
    if (!db) return false;
    return UpdateEventTableOn(once, *db, server, records, count, connected, stop);
}

// A read transaction on the kept connection over a pass of reads: a statement on its own begins
// and ends one, taking and giving back its read lock on the WAL index (system calls) each time.
// A transaction the caller left open is read in as it is. Ended by End or with the scope.
struct EventDBMgr::KeptReadTransaction {
    KeptReadTransaction(EventsConnection& k, qxSQLite& d, const ConnectionDetails& s) : kept(k), db(d), server(s) {
        if (sqlite3_get_autocommit(db.GetHandle())) open = HandleTransaction(kept, db, "BEGIN TRANSACTION", &server);
    }
    ~KeptReadTransaction() { End(); }
    KeptReadTransaction(const KeptReadTransaction&) = delete;
    KeptReadTransaction& operator=(const KeptReadTransaction&) = delete;
    void End() {
        if (open) HandleTransaction(kept, db, "COMMIT TRANSACTION", &server);
        open = false;
    }
    EventsConnection& kept;
    qxSQLite& db;
    const ConnectionDetails& server;
    bool open = false;
};

// The file's data version as this connection sees it (PRAGMA data_version): changes by other
// connections move it. False when it could not be read.
static bool ReadDataVersion(EventsConnection& kept, int64_t& version) {
    bool read = false;
    if (sqlite3_stmt* pragma = kept.Statement("PRAGMA data_version")) {
        if (sqlite3_step(pragma) == SQLITE_ROW) {
            version = sqlite3_column_int64(pragma, 0);
            read = true;
        }
        EventsConnection::Release(pragma);
    }
    return read;
}

bool EventDBMgr::HasNotifiableEvents(const ConnectionDetails& server, EventsConnection& kept, qxEvent* stop) {
    qxSQLite* db = kept.Get(server, stop);
    if (!db) return true;
    // The answer of a file that no connection changed since (its data version and this
    // connection's own changes as they were) stands; the version and the read share one read
    // transaction. The newest rows first: an event that is still open or stable is its
    // counter's latest row, so a file with one finds it early, and only a file without any is
    // read to its end (once, while it stays unchanged).
    KeptReadTransaction reading(kept, *db, server);
    EventsConnection::Notifiable& memo = kept.NotifiableMemo();
    int64_t version = 0;
    const bool versionRead = ReadDataVersion(kept, version);
    const int64_t changes = sqlite3_total_changes64(db->GetHandle());
    if (versionRead && memo.known && memo.version == version && memo.changes == changes) return memo.any;
    memo.known = false;
    static const std::string kSql =
        "SELECT 1 FROM events WHERE down_count >= 0 AND (first_seen > ignored_timestamp OR ignored_timestamp = 0 "
        "OR (instr(alert_cnt, '\"PAGERDUTY\"') > 0 AND instr(alert_cnt, '\"PAGERDUTY\":0') = 0)) ORDER BY rowid DESC "
        "LIMIT 1";
    sqlite3_stmt* stmt = kept.Statement(kSql);
    if (!stmt) return true;
    const int rc = sqlite3_step(stmt);
    EventsConnection::Release(stmt);
    ++memo.reads;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return true;
    if (versionRead) {
        memo.known = true;
        memo.version = version;
        memo.changes = changes;
        memo.any = rc == SQLITE_ROW;
    }
    return rc == SQLITE_ROW;
}

bool EventDBMgr::CountOpenEvents(const ConnectionDetails& server, EventsConnection& kept, qxEvent* stop,
                                 int& critical, int& warning) {
    critical = warning = 0;
    qxSQLite* db = kept.Get(server, stop);
    if (!db) return false;
    sqlite3* handle = db->GetHandle();
    // The count is a scan of every event the file holds; a file that no connection changed
    // since the last count (its data version and this connection's own changes as they were)
    // holds the same open events. The version and the scan are read in one read transaction.
    KeptReadTransaction reading(kept, *db, server);
    EventsConnection::OpenCount& counted = kept.Counted();
    int64_t version = 0;
    const bool versionRead = ReadDataVersion(kept, version);
    const int64_t changes = sqlite3_total_changes64(handle);
    if (versionRead && counted.known && counted.version == version && counted.changes == changes) {
        critical = counted.critical;
        warning = counted.warning;
        return counted.rows > 0;
    }
    counted.known = false;
    static const std::string kCountSql =
        "select type, count(*) as cnt from events where down_count > 0 and (ignored_timestamp = 0 or "
        "first_seen > ignored_timestamp) and (type = 2 or type=3) group by type";
    sqlite3_stmt* stmt = kept.Statement(kCountSql);
    if (!stmt) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(), "CountOpenEvents: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return false;
    }
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int count = sqlite3_column_int(stmt, 1);
        if (sqlite3_column_int(stmt, 0) == 3)
            critical += count;
        else
            warning += count;
        ++rows;
    }
    ++counted.scans;
    if (rc != SQLITE_DONE) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(), "CountOpenEvents: Unable to execute SQLite statement -- %s",
                   db->GetErrorText());
        EventsConnection::Release(stmt);
        critical = warning = 0;
        return false;
    }
    EventsConnection::Release(stmt);
    if (versionRead) {
        counted.known = true;
        counted.version = version;
        counted.changes = changes;
        counted.critical = critical;
        counted.warning = warning;
        counted.rows = rows;
    }
    return rows > 0;
}

bool EventDBMgr::UpdateEventTableOn(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                    const CounterAlertInfo* records, int count, int connected, qxEvent* stop,
                                    int64_t now) {
    const EventRecords part{records, count, connected, now ? now : static_cast<int64_t>(time(nullptr))};
    std::vector<EventStatement> queue;
    // The lookups share one read transaction, ended before the writes, which take the write
    // lock in a transaction of their own.
    KeptReadTransaction reading(kept, db, server);
    if (!PlanEventUpdate(kept, db, server, part, stop, queue)) return false;
    reading.End();
    if (queue.empty()) return true;
    if (!ExecuteUpdateEventQueries(kept, db, server, queue)) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(), "UpdateEventTable: Unable to update events database");
        return false;
    }
    return true;
}

bool EventDBMgr::UpdateEventTables(const ConnectionDetails& server, const EventRecords* parts, int partCount,
                                   qxEvent* stop, EventsConnection& kept, bool* ok) {
    for (int p = 0; p < partCount; ++p) ok[p] = false;
    if (IsSet(stop) || partCount <= 0) return false;
    for (int p = 0; p < partCount; ++p)
        if (parts[p].count <= 0 || !parts[p].records) return false;
    // A counter in two parts: the later part's lookup must see the earlier part's write, so
    // each part gets its own transaction, one after the other.
    std::set<std::pair<int, int>> seen;
    bool disjoint = true;
    for (int p = 0; p < partCount && disjoint; ++p) {
        std::set<std::pair<int, int>> own;
        for (int i = 0; i < parts[p].count; ++i)
            own.emplace(atoi(parts[p].records[i].GID.GetText()), atoi(parts[p].records[i].CID.GetText()));
        for (const auto& key : own)
            if (!seen.insert(key).second) disjoint = false;
    }
    qxSQLite* db = kept.Get(server, stop);
    if (!db) return false;
    if (!disjoint) {
        bool all = true;
        for (int p = 0; p < partCount; ++p) {
            ok[p] = !IsSet(stop) && UpdateEventTableOn(kept, *db, server, parts[p].records, parts[p].count,
                                                        parts[p].connected, stop, parts[p].now);
            all = all && ok[p];
        }
        return all;
    }
    std::vector<EventStatement> queue;
    {
        KeptReadTransaction reading(kept, *db, server);
        for (int p = 0; p < partCount; ++p)
            if (!PlanEventUpdate(kept, *db, server, parts[p], stop, queue)) return false;
    }
    if (!queue.empty() && !ExecuteUpdateEventQueries(kept, *db, server, queue)) {
        qxLogError(__FILE__, __LINE__, -1, server.name.GetText(), "UpdateEventTable: Unable to update events database");
        return false;
    }
    for (int p = 0; p < partCount; ++p) ok[p] = true;
    return true;
}

bool EventDBMgr::PlanEventUpdate(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                 const EventRecords& part, qxEvent* stop, std::vector<EventStatement>& out) {
    const char* name = server.name.GetText();
    const CounterAlertInfo* records = part.records;
    const int count = part.count;
    const int connected = part.connected;
    const int64_t now = part.now;

    // The connection record decides the connected state; without it the caller's state holds.
    const CounterAlertInfo* connection = nullptr;
    for (int i = 0; i < count && !connection; ++i)
        if (EqualsNoCase(records[i].GID, "1") && EqualsNoCase(records[i].CID, "1")) connection = &records[i];
    const bool isConnected = connection ? !EqualsNoCase(connection->Value, "No") : connected != 0;
    if (IsSet(stop)) return false;

    const bool anyChannel = server.is_sendmail || server.is_sendtrap || server.write_to_syslog || server.issend_slack ||
                            server.issend_pagerduty;

    std::vector<EventStatement> queue;
    MultiRowStatement inserts(
        "INSERT INTO [events] (first_seen, last_seen, down_count, group_id, counter_id, type, value)", 7);
    // The masters of every counter with events are written whenever anything changed; a row
    // already as the round has it is left alone, so an unchanged master costs a lookup and no
    // page written. ("WHERE true": an upsert after a compound SELECT.)
    MultiRowStatement groups("INSERT INTO [group_master] (group_id, grp)", 2,
                             " WHERE true ON CONFLICT(group_id) DO UPDATE SET grp = excluded.grp "
                             "WHERE grp IS NOT excluded.grp");
    MultiRowStatement counters(
        "INSERT INTO [counter_master] (group_id, counter_id, name, sampling_time_frame, threshold, "
        "mail_alert, down_count_override, notify_stable_override, counter_level_mail_to, "
        "counter_level_mail_to_warning, counter_level_mail_to_critical, notify_till_stable_override, "
        "reminder_interval_override)",
        13,
        " WHERE true ON CONFLICT(counter_id, group_id) DO UPDATE SET name = excluded.name, "
        "sampling_time_frame = excluded.sampling_time_frame, threshold = excluded.threshold, "
        "mail_alert = excluded.mail_alert, down_count_override = excluded.down_count_override, "
        "notify_stable_override = excluded.notify_stable_override, "
        "counter_level_mail_to = excluded.counter_level_mail_to, "
        "counter_level_mail_to_warning = excluded.counter_level_mail_to_warning, "
        "counter_level_mail_to_critical = excluded.counter_level_mail_to_critical, "
        "notify_till_stable_override = excluded.notify_till_stable_override, "
        "reminder_interval_override = excluded.reminder_interval_override "
        "WHERE name IS NOT excluded.name OR sampling_time_frame IS NOT excluded.sampling_time_frame OR "
        "threshold IS NOT excluded.threshold OR mail_alert IS NOT excluded.mail_alert OR "
        "down_count_override IS NOT excluded.down_count_override OR "
        "notify_stable_override IS NOT excluded.notify_stable_override OR "
        "counter_level_mail_to IS NOT excluded.counter_level_mail_to OR "
        "counter_level_mail_to_warning IS NOT excluded.counter_level_mail_to_warning OR "
        "counter_level_mail_to_critical IS NOT excluded.counter_level_mail_to_critical OR "
        "notify_till_stable_override IS NOT excluded.notify_till_stable_override OR "
        "reminder_interval_override IS NOT excluded.reminder_interval_override");
    bool changed = false;
    bool haveGroup = false;
    int lastGroup = 0;

    auto addMasters = [&](const CounterAlertInfo& r, int gid, int cid) {
        if (!haveGroup || gid != lastGroup) {
            groups.AddRow({Number(gid), Text(r.Group)}, queue);
            haveGroup = true;
            lastGroup = gid;
        }
        counters.AddRow({Number(gid), Number(cid), Text(r.Name), Text(r.samplingTimeframe), Text(r.threshold),
                         Text(std::string(NormalisedPropertyValue("MailAlert", r.MailAlert.GetText()))),
                         Number(atoi(r.RetryOverride.GetText())), Text(r.NotifyStableOverride),
                         Text(r.MailTo), Text(r.MailToWarning), Text(r.MailToCritical), Text(r.NotifyTillStableOverride),
                         Number(atoi(r.ReminderIntervalOverride.GetText()))},
                        queue);
    };
    auto addUpdate = [&](const char* sql, std::vector<EventStatement::Param>&& params) {
        EventStatement st;
        st.sql = sql;
        st.params = std::move(params);
        queue.push_back(std::move(st));
        changed = true;
    };
    auto addInsert = [&](const CounterAlertInfo& r, int gid, int cid) {
        inserts.AddRow({Number(now), Number(now), Number(1), Number(gid), Number(cid), Number(r.alertType), Text(r.Value)},
                       queue);
        changed = true;
    };

    // The unary plus keeps the planner on event_idx (group, counter) for the outer search too:
    // every row written by one round shares its last_seen, so that index would match many rows.
    // A file without the recoveries' column (from before it) reads NULL: nothing owed.
    static const std::string kLookupSql[2] = {
        "SELECT [down_count], [last_seen], [alert_cnt], NULL, [first_seen], [ignored_timestamp] FROM [events] WHERE [group_id]=? AND [counter_id]=? "
        "AND +last_seen = (SELECT MAX(last_seen) FROM [events] WHERE [group_id]=? AND [counter_id]=?)",
        "SELECT [down_count], [last_seen], [alert_cnt], [recovery_owed], [first_seen], [ignored_timestamp] FROM "
        "[events] WHERE [group_id]=? AND [counter_id]=? AND +last_seen = (SELECT MAX(last_seen) FROM [events] WHERE [group_id]=? AND "
        "[counter_id]=?)"};
    sqlite3_stmt* lookup = kept.Statement(kLookupSql[HasRecoveryColumn(db, &kept) ? 1 : 0]);
    if (!lookup) {
        qxLogError(__FILE__, __LINE__, -1, name, "UpdateEventTable: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return false;
    }
    // The kept statement is reset (no read lock left) on every way out of the pass.
    struct LookupRelease {
        sqlite3_stmt* stmt;
        ~LookupRelease() { EventsConnection::Release(stmt); }
    } lookupRelease{lookup};

    for (int i = 0; i < count; ++i) {
        const CounterAlertInfo& r = records[i];
        const int gid = atoi(r.GID.GetText());
        const int cid = atoi(r.CID.GetText());
        if (IsSet(stop)) return false;
        sqlite3_bind_int(lookup, 1, gid);
        sqlite3_bind_int(lookup, 2, cid);
        sqlite3_bind_int(lookup, 3, gid);
        sqlite3_bind_int(lookup, 4, cid);
        const int rc = sqlite3_step(lookup);
        if (rc == SQLITE_ROW) {
            const int64_t D = sqlite3_column_int64(lookup, 0);
            const int64_t L = sqlite3_column_int64(lookup, 1);
            const std::string alertCount = ColumnText(lookup, 2);
            const std::string owed = ColumnText(lookup, 3);
            const int64_t ignored = sqlite3_column_int64(lookup, 5);
            const bool closedByUser = ignored != 0 && sqlite3_column_int64(lookup, 4) <= ignored;
            if (IsSet(stop)) return false;
            addMasters(r, gid, cid);
            if (r.alerting) {
                if (D >= 1) {
                    addUpdate("UPDATE [events] SET [last_seen]= ?, [down_count]= ?, [type]= ?, [value]= ? "
                              "WHERE [group_id]=? AND [counter_id]=? AND [last_seen] = ?",
                              {Number(now), Number(D + 1), Number(r.alertType), Text(r.Value), Number(gid), Number(cid),
                               Number(L)});
                } else {
                    if (D != -1)
                        addUpdate("UPDATE [events] SET [down_count]=-1 WHERE [group_id]=? AND [counter_id]=? AND "
                                  "[down_count] != -1 AND [last_seen] = ?",
                                  {Number(gid), Number(cid), Number(L)});
                    addInsert(r, gid, cid);
                }
            } else if (D >= 1) {
                int notifyStable = server.notify_back_up;
                if (strcmp(r.NotifyStableOverride.GetText(), "No") == 0) notifyStable = 0;
                if (strcmp(r.NotifyStableOverride.GetText(), "Yes") == 0) notifyStable = 1;
                std::string endValue;
                const QuietValue judged = JudgeQuietValue(r, server, endValue);
                if (!isConnected && EqualsNoCase(r.Catalog, "MySQL") && &r != connection) {
                    addUpdate("UPDATE [events] SET [last_seen]=? WHERE [group_id]=? AND [counter_id]=? AND "
                              "[down_count] != -1 AND [last_seen] = ?",
                              {Number(now), Number(gid), Number(cid), Number(L)});
                } else if (judged == QuietValue::kNotReadableNow) {
                    // A value that cannot be read now says nothing of the alert: held open until
                    // it can be read, with its count and level. The row reads "(n/a)" meanwhile,
                    // so no channel sends it again (the selection takes no open "(n/a)" row).
                    addUpdate("UPDATE [events] SET [last_seen]=?, [value]=? WHERE [group_id]=? AND [counter_id]=? "
                              "AND [down_count] != -1 AND [last_seen] = ?",
                              {Number(now), Text(r.Value), Number(gid), Number(cid), Number(L)});
                } else if (anyChannel && EqualsNoCase(r.MailAlert, "Yes") &&
                           (notifyStable || server.issend_pagerduty) && D >= RetryThreshold(r, server)) {
                    // The count that sent the alert decides whether it gets its recovery: the
                    // counter's retry override when it has one, else the server's count (the
                    // selection's rule), so every alert that went out is followed by its Stable
                    // notice on the channels that sent it.
                    // PagerDuty needs the Stable round to resolve the incident the alert opened, so
                    // a server with PagerDuty on takes it whatever notify-when-stable says; the
                    // other channels send no back-to-normal notice then (see the selection).
                    // The recovery is stamped with this round: it is when the value was found back,
                    // which every channel's Stable notice states and the alerts page shows as the
                    // alert's end. A counter that no longer applies ends the same way, its value
                    // "(n/a) — <why>": its notice says that instead of "stabilized".
                    // Each channel that carried the alert owes its recovery until it is delivered.
                    addUpdate("UPDATE [events] SET [last_seen]=?, [down_count]=0, [type]=1, [value]=?, "
                              "[recovery_owed]=? WHERE [group_id]=? AND [counter_id]=? AND [last_seen] = ?",
                              {Number(now), Text(endValue),
                               Text(OwedRecoveries(alertCount.c_str(), notifyStable, closedByUser, server)),
                               Number(gid), Number(cid), Number(L)});
                } else {
                    // Ended without a notice: the row keeps the value that ended it and the round
                    // that found it, as a Stable row does (its type stays the level it reached).
                    addUpdate("UPDATE [events] SET [down_count]=-1, [last_seen]=?, [value]=? WHERE [group_id]=? AND "
                              "[counter_id]=? AND [down_count] != -1 AND [last_seen] = ?",
                              {Number(now), Text(endValue), Number(gid), Number(cid), Number(L)});
                }
            } else if (D == 0 && HoldForRecovery(owed.c_str(), closedByUser, L, now, server, r)) {
                // Stable, waiting for a recovery a channel still owes: nothing changes.
            } else if (D == 0) {
                addUpdate("UPDATE [events] SET [down_count]=-1 WHERE [group_id]=? AND [counter_id]=? AND "
                          "[down_count] != -1 AND [last_seen] = ?",
                          {Number(gid), Number(cid), Number(L)});
            }
        } else if (rc == SQLITE_DONE) {
            if (r.alerting) {
                addMasters(r, gid, cid);
                addInsert(r, gid, cid);
            }
        } else {
            qxLogError(__FILE__, __LINE__, -1, name, "UpdateEventTable: Unable to execute SQLite statement -- %s",
                       db.GetErrorText());
            return false;
        }
        sqlite3_reset(lookup);
        if (IsSet(stop)) return false;
    }
    // Released now: the queue's statements may push it out of the kept set (finalized).
    EventsConnection::Release(lookup);
    lookupRelease.stmt = nullptr;
    // Nothing changed: the part writes nothing (not even its masters).
    if (!changed) return true;

    if (groups.HasRows() && counters.HasRows()) {
        groups.Flush(queue);
        counters.Flush(queue);
    }
    inserts.Flush(queue);
    for (auto& statement : queue) out.push_back(std::move(statement));
    return true;
}
