// InnoDBTransactionsSniffer: a tick's InnoDB transactions into innodb_transactions and
// innodb_locks of the profiler session file.
#include "sniff/innodbtransactionssniffer.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/qxlogger.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

namespace {

// Turns one tick's result set of open InnoDB transactions into rows of the session's SQLite file.
// ProcessTransactions walks the caller's result; each row is cleared, read with its times turned
// into Unix seconds and its query texts redacted, then handed to StoreTransaction. That step
// registers the query texts with the master table first, because the stored rows refer to them by
// id, and then either inserts a new transaction row or moves the end time of a row already there.
// The SQLite statements are prepared on first use, kept in member slots and reset after each step
// so that the next row can bind them again.
const char kSource[] = "innodbtransactions";

const char kInsertTrx[] =
    "INSERT INTO 'innodb_transactions'('trx_id', 'trx_state', 'trx_start_time', 'trx_query_id', "
    "'trx_query_starttime','trx_query_endtime', 'trx_user_host', 'trx_db') values(?, ?, ?, ?, ?, ?, ?, ?)";
// The first eight placeholders match kInsertTrx in order, so InsertIntoTransactionsTable binds 1
// to 8 the same way for both statements and adds 9 to 11 here only. Keep the two column lists in
// step.
const char kInsertBlockedTrx[] =
    "INSERT INTO 'innodb_transactions'('trx_id', 'trx_state', 'trx_start_time', 'trx_query_id', "
    "'trx_query_starttime','trx_query_endtime', 'trx_user_host', 'trx_db', 'blocking_trx_id', 'blocking_query_id', "
    "'blocking_query_starttime') values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A lock that breaks a uniqueness rule of the table is dropped silently, so the same lock may be
// offered again on later ticks without an error.
const char kInsertLock[] =
    "INSERT OR IGNORE INTO 'innodb_locks'('lock_id', 'lock_type', 'lock_table','lock_index','lock_data','lock_mode') "
    "values (?, ?, ?, ?, ?, ?)";
// The start time has only a lower bound: a row of an earlier run of the same statement in the same
// transaction lies below it and is not extended.
const char kFindRunning[] =
    "SELECT row_id FROM innodb_transactions WHERE trx_id = ? AND trx_query_id = ? AND trx_state = 'RUNNING' AND "
    "trx_query_starttime >= ?";
// The blocker is part of the match, so a wait that goes on behind another transaction or another
// blocking statement gets a row of its own.
const char kFindLockWait[] =
    "SELECT row_id FROM innodb_transactions WHERE trx_id = ? AND trx_query_id = ? AND trx_state = 'LOCK WAIT' AND "
    "trx_query_starttime >= ? AND blocking_trx_id = ? AND blocking_query_id = ? AND blocking_query_starttime >= ?";
const char kUpdateEndTime[] = "UPDATE innodb_transactions SET trx_query_endtime = ? WHERE row_id = ?";

int BindValue(qxSQLite& db, sqlite3_stmt** slot, int index, const qxString& value) {
    return db.BindText(slot, index, value.GetText(), static_cast<int>(value.GetLength()));
}

int IsLockWait(const InnoDBTransactionRow& row) { return strcasecmp(row.trx_state.GetText(), "LOCK WAIT") == 0; }

// The start is derived, not read: with currenttime 1700000100 and querytime 40 it is 1700000060.
// Both inputs are whole seconds, so the result can differ slightly from tick to tick for the same
// statement, which is why FindTransactionRow subtracts kStartJitter.
int64_t QueryStart(const InnoDBTransactionRow& row) { return row.currenttime.ToInt64() - row.querytime.ToInt64(); }

int64_t BlockingStart(const InnoDBTransactionRow& row) {
    return row.currenttime.ToInt64() - row.blockingquerytime.ToInt64();
}

}  // namespace

InnoDBTransactionsSniffer::InnoDBTransactionsSniffer() { m_profilerMode = 1; }

// A virtual call inside a destructor resolves to this class's own version, which then calls the
// base's version explicitly.
InnoDBTransactionsSniffer::~InnoDBTransactionsSniffer() { FinalizeStatements(); }

void InnoDBTransactionsSniffer::FinalizeStatements() {
    // A statement added to the class needs its slot in this list as well, or it stays prepared
    // when the others are finalized.
    for (sqlite3_stmt** slot :
         {&m_insertTrx, &m_insertBlockedTrx, &m_insertLock, &m_findRunning, &m_findLockWait, &m_updateEndTime})
        m_db->Finalize(slot);
    ProcessListSniffer::FinalizeStatements();
}

// A filled slot counts as prepared, so the SQL text matters only on the first call and a slot must
// stay tied to one statement. The failure text is a format whose %s receives the SQL.
int InnoDBTransactionsSniffer::Statement(sqlite3_stmt** slot, const char* sql, const char* failure) {
    if (*slot) return 1;
    if (m_db->Prepare(slot, sql)) return 1;
    qxLogError(kSource, __LINE__, -1, GetServerName(), failure, sql);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Times

int InnoDBTransactionsSniffer::SplitDateTime(const char* text, int parts[6]) {
    if (!text) return 0;
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p == '\0') return 0;
            ++p;  // one separator
        }
        if (*p < '0' || *p > '9') return 0;
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Checked after each digit, so the value is refused long before a long run of digits
            // could overflow it.
            if (value > 100000) return 0;
            ++p;
        }
        parts[i] = static_cast<int>(value);
    }
    parts[0] -= 1900;
    return 1;
}

// The text is read as if it were UTC and the zone's lead is then taken off: "1970-01-01 02:00:00"
// with an offset of 7200 gives "0", with 10800 it gives -3600 and is refused. A zero date such as
// "0000-00-00 00:00:00" also ends up negative. On failure the output keeps its old content.
int InnoDBTransactionsSniffer::ToUnixTime(const char* text, int offsetSeconds, qxString& out) {
    int parts[6];
    if (!SplitDateTime(text, parts)) return 0;
    struct tm t = {};
    t.tm_year = parts[0];
    // struct tm counts months from 0, while SplitDateTime leaves them as written.
    t.tm_mon = parts[1] - 1;
    t.tm_mday = parts[2];
    t.tm_hour = parts[3];
    t.tm_min = parts[4];
    t.tm_sec = parts[5];
    const int64_t seconds = static_cast<int64_t>(timegm(&t)) - offsetSeconds;
    if (seconds < 0) return 0;
    out.Sprintf("%" PRId64, seconds);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Rows

void InnoDBTransactionsSniffer::ClearTransactionRow(InnoDBTransactionRow& row) {
    // Lists each field of the struct by hand. A field added there must be added here too, or a
    // NULL column would show the previous row's value.
    qxString* fields[] = {&row.trx_id,          &row.trx_query,          &row.trx_query_id,       &row.trx_user,
                          &row.trx_host,        &row.trx_db,             &row.trx_state,          &row.trx_start_time,
                          &row.currenttime,     &row.querytime,          &row.blocking_trx_id,    &row.blocking_trx_query,
                          &row.blocking_query_id, &row.blockingquerytime, &row.spare,             &row.lock_id,
                          &row.lock_table,      &row.lock_type,          &row.lock_index,         &row.lock_data,
                          &row.lock_mode};
    for (qxString* field : fields) field->Clear();
}

// Fills the row by column name, so the order of the columns in the statement does not matter. The
// two query ids are not columns of the result; StoreTransaction fills them in later.
int InnoDBTransactionsSniffer::ReadTransactionRow(InnoDBTransactionRow& row) {
    // Kinds: 0 text, 1 server-zone time, 2 session-zone (UTC) time, 3 host.
    struct Column {
        const char* name;
        qxString InnoDBTransactionRow::*field;
        int kind;
    };
    static const Column kColumns[] = {
        {"trx_id", &InnoDBTransactionRow::trx_id, 0},
        {"trx_state", &InnoDBTransactionRow::trx_state, 0},
        {"trx_start_time", &InnoDBTransactionRow::trx_start_time, 1},
        {"trx_query", &InnoDBTransactionRow::trx_query, 0},
        {"trx_user", &InnoDBTransactionRow::trx_user, 0},
        {"trx_host", &InnoDBTransactionRow::trx_host, 3},
        {"trx_db", &InnoDBTransactionRow::trx_db, 0},
        {"blocking_trx_id", &InnoDBTransactionRow::blocking_trx_id, 0},
        {"blocking_trx_query", &InnoDBTransactionRow::blocking_trx_query, 0},
        {"lock_id", &InnoDBTransactionRow::lock_id, 0},
        {"lock_type", &InnoDBTransactionRow::lock_type, 0},
        {"lock_table", &InnoDBTransactionRow::lock_table, 0},
        {"lock_index", &InnoDBTransactionRow::lock_index, 0},
        {"lock_data", &InnoDBTransactionRow::lock_data, 0},
        {"lock_mode", &InnoDBTransactionRow::lock_mode, 0},
        {"querytime", &InnoDBTransactionRow::querytime, 0},
        {"currenttime", &InnoDBTransactionRow::currenttime, 2},
        {"blockingquerytime", &InnoDBTransactionRow::blockingquerytime, 0},
    };
    for (const Column& column : kColumns) {
        const int index = m_mysql.GetColumnIndex(column.name);
        // An absent column and a NULL value both leave the field as it was, which is empty because
        // the caller cleared the row first.
        if (index < 0) continue;
        const char* value = m_mysql.GetValue(index);
        if (!value) continue;
        qxString& field = row.*column.field;
        switch (column.kind) {
        case 1:
        case 2:
            // Leaving here skips the redaction below, so a row for which this method returns 0
            // must not be stored.
            if (!ToUnixTime(value, column.kind == 1 ? m_zoneOffset : 0, field)) return 0;
            break;
        case 3: StripPort(value, field); break;
        default: field.SetAs(value); break;
        }
    }
    // Both texts are redacted before StoreTransaction passes them on, so the master table and the
    // id lookup work on the same redacted text.
    RedactSecrets(row.trx_query);
    RedactSecrets(row.blocking_trx_query);
    return 1;
}

int InnoDBTransactionsSniffer::ProcessTransactions(MYSQL_RES* result) {
    // The caller's result is current only for this pass; it is never freed here.
    MYSQL_RES* previous = m_mysql.GetResult();
    // The column and value lookups read whichever result is set on m_mysql. The loop has no early
    // return, so the previous result is put back in each case; a return added inside it would
    // leave the caller's result attached.
    m_mysql.SetResult(result);
    InnoDBTransactionRow row;
    while (m_mysql.FetchRow()) {
        // Every field starts empty: nothing of the previous row carries over.
        ClearTransactionRow(row);
        if (!ReadTransactionRow(row)) continue;
        // Transactions without a current statement are skipped, as there is no query text to refer
        // to.
        if (row.trx_query.GetLength()) StoreTransaction(row);
    }
    m_mysql.SetResult(previous);
    return 1;
}

// A failure to register or look up the transaction's own query drops the row. Failures of the
// inserts at the end are logged there and do not change the result of 1.
int InnoDBTransactionsSniffer::StoreTransaction(InnoDBTransactionRow& row) {
    SniffedQuery q;
    ClearSniffedQuery(q);
    q.query.SetAs(row.trx_query);
    int isNew = 0;
    if (!InsertToMaster(q, &isNew)) return 0;
    SniffedQuery blocking;
    ClearSniffedQuery(blocking);
    const int lockWait = IsLockWait(row);
    if (row.blocking_trx_query.GetLength()) blocking.query.SetAs(row.blocking_trx_query);
    // This call shares isNew with the first one, so for a lock wait with a known blocker text the
    // flag tested below is the one left by the blocker's call. If that sends a new statement to
    // StoreKnownTransaction, the search there finds no row and it is inserted all the same.
    if (lockWait && row.blocking_trx_query.GetLength() && !InsertToMaster(blocking, &isNew)) return 0;
    if (GetId(row.trx_query_id, q, nullptr) != 1) return 0;
    if (row.blocking_trx_query.GetLength()) GetId(row.blocking_query_id, blocking, nullptr);
    if (!isNew) return StoreKnownTransaction(row);
    InsertIntoTransactionsTable(row);
    if (lockWait) InsertIntoLocksTable(row);
    return 1;
}

// A known query text does not mean a known transaction row: the same text may run in another
// transaction, in another state or at a later time. Only a matching row is extended; otherwise the
// row is inserted as for a new query.
int InnoDBTransactionsSniffer::StoreKnownTransaction(InnoDBTransactionRow& row) {
    qxString rowId;
    if (!FindTransactionRow(row, rowId)) return 0;
    if (rowId.ToInt64() != 0) return UpdateTransactionEndTime(row, rowId);
    InsertIntoTransactionsTable(row);
    if (IsLockWait(row)) InsertIntoLocksTable(row);
    return 1;
}

// The return value tells whether the search worked, not whether it found something: no match is a
// success with rowId "0". The caller must therefore check both, or a failed search would lead to a
// duplicate row.
int InnoDBTransactionsSniffer::FindTransactionRow(InnoDBTransactionRow& row, qxString& rowId) {
    const int lockWait = IsLockWait(row);
    sqlite3_stmt** slot = lockWait ? &m_findLockWait : &m_findRunning;
    if (!Statement(slot, lockWait ? kFindLockWait : kFindRunning, "FindTransactionRow: Unable to prepare SQLite query %s"))
        return 0;
    BindValue(*m_db, slot, 1, row.trx_id);
    m_db->BindInt64(slot, 2, row.trx_query_id.ToInt64());
    m_db->BindInt64(slot, 3, QueryStart(row) - kStartJitter);
    if (lockWait) {
        BindValue(*m_db, slot, 4, row.blocking_trx_id);
        m_db->BindInt64(slot, 5, row.blocking_query_id.ToInt64());
        m_db->BindInt64(slot, 6, BlockingStart(row) - kStartJitter);
    }
    if (!m_db->Step(slot, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FindTransactionRow: Unable to execute SQLite query %s",
                   m_db->GetErrorText());
        m_db->Reset(slot);
        return 0;
    }
    if (m_db->GetLastResult() == SQLITE_ROW) {
        // Read before the reset, because SQLite's column text is no longer valid after it.
        const char* id = m_db->GetText(slot, 0);
        rowId.SetAs(id ? id : "0");
    } else {
        rowId.SetAs("0");
    }
    m_db->Reset(slot);
    return 1;
}

int InnoDBTransactionsSniffer::UpdateTransactionEndTime(InnoDBTransactionRow& row, const qxString& rowId) {
    if (!Statement(&m_updateEndTime, kUpdateEndTime, "UpdateTransactionEndTime: Unable to prepare SQLite query %s"))
        return 0;
    BindValue(*m_db, &m_updateEndTime, 1, row.currenttime);
    m_db->BindInt64(&m_updateEndTime, 2, rowId.ToInt64());
    const int ok = m_db->Step(&m_updateEndTime, 1);
    m_db->Reset(&m_updateEndTime);
    return ok;
}

int InnoDBTransactionsSniffer::InsertIntoTransactionsTable(InnoDBTransactionRow& row) {
    const int lockWait = IsLockWait(row);
    sqlite3_stmt** slot = lockWait ? &m_insertBlockedTrx : &m_insertTrx;
    const char* sql = lockWait ? kInsertBlockedTrx : kInsertTrx;
    if (!Statement(slot, sql, "InsertIntoTransactionsTable: Unable to prepare SQLite query %s")) return 0;
    qxString userHost;
    // Gives "app@db1" for user and host, "app" for a user alone, and an empty text when the user
    // is missing, even if a host is known.
    if (row.trx_user.GetLength()) {
        userHost.SetAs(row.trx_user);
        if (row.trx_host.GetLength()) {
            userHost.Add("@", 1);
            userHost.Add(row.trx_host);
        }
    }
    BindValue(*m_db, slot, 1, row.trx_id);
    BindValue(*m_db, slot, 2, row.trx_state);
    BindValue(*m_db, slot, 3, row.trx_start_time);
    m_db->BindInt64(slot, 4, row.trx_query_id.ToInt64());
    m_db->BindInt64(slot, 5, QueryStart(row));
    // The end time starts as the time of this tick, and UpdateTransactionEndTime moves it on later
    // ones. A statement seen once keeps the tick's time as its end.
    m_db->BindInt64(slot, 6, row.currenttime.ToInt64());
    BindValue(*m_db, slot, 7, userHost);
    BindValue(*m_db, slot, 8, row.trx_db);
    if (lockWait) {
        BindValue(*m_db, slot, 9, row.blocking_trx_id);
        m_db->BindInt64(slot, 10, row.blocking_query_id.ToInt64());
        m_db->BindInt64(slot, 11, BlockingStart(row));
    }
    const int ok = m_db->Step(slot, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoTransactionsTable: Unable to execute SQLite query %s",
                   m_db->GetErrorText());
    m_db->Reset(slot);
    return ok;
}

int InnoDBTransactionsSniffer::InsertIntoLocksTable(InnoDBTransactionRow& row) {
    if (!Statement(&m_insertLock, kInsertLock, "InsertIntoLocksTable: Unable to prepare SQLite query %s")) return 0;
    // The order must follow the placeholders of kInsertLock, since the index simply counts up from
    // 1.
    const qxString* values[] = {&row.lock_id, &row.lock_type, &row.lock_table, &row.lock_index, &row.lock_data,
                                &row.lock_mode};
    int index = 1;
    for (const qxString* value : values) BindValue(*m_db, &m_insertLock, index++, *value);
    const int ok = m_db->Step(&m_insertLock, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoLocksTable: Unable to execute SQLite query %s",
                   m_db->GetErrorText());
    m_db->Reset(&m_insertLock);
    return ok;
}
