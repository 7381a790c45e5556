// PopulateFromSlowQueryLog: folding slow-log entries per query identity.
#include "querylog/populatefromslowquerylog.h"

#include <algorithm>
#include <cstring>

#include "querylog/analyzerfold.h"
#include "src/qxlogger.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "populatefromslowquerylog";

// A sum of reported values: a negative value was not reported and adds nothing.
template <typename T>
void AddReported(T& sum, T value) {
    // A sum starts at -1, so the first reported value replaces it instead of being added. The
    // values 0.5, -1 and 0.25 give 0.75; plain addition from -1 would count the markers as
    // amounts.
    if (value < 0) return;
    sum = sum < 0 ? value : sum + value;
}

// The SQL of the same rule for one column of the upsert.
void AppendReportedSum(qxString& sql, const char* column) {
    // NULL is treated like a negative value here. Stored -1 with incoming 2 becomes 2, stored 3
    // with incoming -1 stays 3, and stored 3 with incoming 2 becomes 5. The column name fills all
    // nine places, so the argument count must follow the format.
    sql.AddSprintf(", [%s] = CASE WHEN excluded.[%s] IS NULL OR excluded.[%s] < 0 THEN [%s] "
                   "WHEN [%s] IS NULL OR [%s] < 0 THEN excluded.[%s] ELSE [%s] + excluded.[%s] END",
                   column, column, column, column, column, column, column, column, column);
}

// These columns keep their first reported flag when rows meet in the table. merge_passes is left
// out because it is summed instead.
const char* const kPlanColumns[] = {"is_file_sort",      "is_file_sort_disk", "is_full_join",      "is_full_scan",
                                    "is_priority_queue", "is_temp_table",     "is_temp_table_disk"};

}  // namespace

void SlowLogEntry::Reset() {
    userHost.Clear();
    entryTime.Clear();
    statement.Clear();
    exampleQuery.Clear();
    lockTime = -1.0;
    queryTime = -1.0;
    rowsExamined = -1;
    rowsSent = -1;
    explainable = 0;
    // The -1 in the kMergePasses slot also marks an entry without plan fields;
    // UpdateOrInsertIntoSQLite tests that slot before it reads the others.
    for (int& p : plan) p = -1;
    rowsAffected = -1;
}

PopulateFromSlowQueryLog::PopulateFromSlowQueryLog() {
    m_inStatement = 0;
    m_inComment = 0;
    m_flushKeys = ReadFlushKeys();
}

PopulateFromSlowQueryLog::~PopulateFromSlowQueryLog() {
    FinalizeStatements();
}

// Works in a fixed order: time check, identity, index lookup, then adding the entry's numbers to
// the found or new row, and last the flush check. An entry outside the frame returns true, so the
// reader carries on.
bool PopulateFromSlowQueryLog::UpdateOrInsertIntoSQLite(const qxString& query, const AnalyzerFilter& filter) {
    int64_t t = 0;
    ParseInt64(m_entry.entryTime, &t);
    if (!TakeEntryTime(filter, t)) return true;

    const int64_t crc = FoldIdentity(query, m_maxQueryLength, m_redacted, m_fingerprint);
    const char* db = m_entry.db.GetText();
    const size_t dbLen = m_entry.db.GetLength();
    const char* userHost = m_entry.userHost.GetText();
    const size_t userHostLen = m_entry.userHost.GetLength();
    const bool byUserHost = filter.includeUserHost != 0;
    // The database is part of the key, so the same statement run in two databases gives two rows.
    uint64_t hash = FoldIndex::Mix(FoldIndex::Start(crc), db, dbLen);
    if (byUserHost) hash = FoldIndex::Mix(hash ^ 1, userHost, userHostLen);
    const int64_t found = m_index.Find(hash, [&](uint32_t row) {
        const Aggregate& x = m_aggregates[row];
        return x.crc == crc && m_texts.Equals(x.db, db, dbLen) &&
               (!byUserHost || m_texts.Equals(x.userHost, userHost, userHostLen));
    });
    Aggregate* a;
    if (found < 0) {
        m_index.Insert(hash, static_cast<uint32_t>(m_aggregates.size()));
        m_aggregates.emplace_back();
        // The pointer stays valid for the rest of the fold because the vector does not grow again
        // before the flush, and it is not used after that.
        a = &m_aggregates.back();
        a->crc = crc;
        a->userHost = m_texts.Add(userHost, userHostLen);
        a->db = m_texts.Add(db, dbLen);
        a->query = m_texts.Add(m_fingerprint.GetText(), m_fingerprint.GetLength());
        RedactSecrets(m_entry.exampleQuery.GetText(), m_entry.exampleQuery.GetLength(), m_example);
        a->example = m_texts.Add(m_example.GetText(), m_example.GetLength());
        // Like the query and example texts, this comes from the entry that created the row. The
        // upsert does not update these columns, so an existing table row keeps its own.
        a->isExplain = m_entry.explainable;
        // Both ends start at a real entry time. Left at 0, the first time would never move up to a
        // positive one. Entries at 200, 100 and 300 then give 100 and 300.
        a->first = a->last = t;
        a->key = hash;
    } else {
        a = &m_aggregates[static_cast<size_t>(found)];
    }
    if (!byUserHost) m_users.Note(a->key, a->users, FoldUsers::Hash(userHost, userHostLen));
    ++a->count;
    if (t < a->first) a->first = t;
    if (t > a->last) a->last = t;
    // The total is kept, not a mean: times 0.5 and 1.5 leave 2.0 beside a count of 2. An entry
    // with no reported time still raises the count.
    AddReported(a->time, m_entry.queryTime);
    if (m_entry.queryTime > a->maxTime) a->maxTime = m_entry.queryTime;
    AddReported(a->lock, m_entry.lockTime);
    AddReported(a->rowsSent, m_entry.rowsSent);
    AddReported(a->rowsExamined, m_entry.rowsExamined);
    AddReported(a->rowsAffected, m_entry.rowsAffected);
    if (m_entry.plan[SlowLogEntry::kMergePasses] >= 0) {
        // The log carried the plan fields: the first such entry gives the flags.
        static const int kOrder[7] = {SlowLogEntry::kFileSort,      SlowLogEntry::kFileSortDisk,
                                      SlowLogEntry::kFullJoin,      SlowLogEntry::kFullScan,
                                      SlowLogEntry::kPriorityQueue, SlowLogEntry::kTempTable,
                                      SlowLogEntry::kTempTableDisk};
        // kOrder turns the entry's enum order into the column order of the insert, so slot 0 is
        // kFileSort and ends up in is_file_sort. Later entries fill only the slots that are still
        // negative.
        for (int i = 0; i < 7; ++i)
            if (!a->hasPlan || a->plan[i] < 0) a->plan[i] = m_entry.plan[kOrder[i]];
        a->hasPlan = 1;
        AddReported(a->mergePasses, static_cast<int64_t>(m_entry.plan[SlowLogEntry::kMergePasses]));
    }
    if (m_aggregates.size() > m_flushKeys) {
        // Must come before FlushFold, which empties the rows together with their account data.
        if (!byUserHost)
            for (const Aggregate& x : m_aggregates) m_users.Flushing(x.key, x.users);
        return FlushFold(filter);
    }
    return true;
}

bool PopulateFromSlowQueryLog::FlushFold(const AnalyzerFilter& filter) {
    // With nothing folded the flush succeeds before the database is looked at, so a run without
    // matching entries needs no target.
    if (m_aggregates.empty()) return true;
    if (!m_target) {
        SetError("UpdateOrInsertIntoSQLite: no work database");
        return false;
    }
    // The conflict target must match the grouping used for the in-memory key. Both follow
    // includeUserHost, which therefore must not change while the statement is in use.
    if (!m_insertStmt) {
        m_upsertSql.Sprintf(
            "INSERT INTO [%s]([CRC], [User_Host], [Count], [First_Seen], [Last_Seen], [Average_Time], [Max_Time], "
            "[Lock_time], [Query], [Average_Rows_Sent], [Average_Rows_Examined], [Db], [ExampleQuery], [IsExplain], "
            "[rows_affected], [is_file_sort], [is_file_sort_disk], [is_full_join], [is_full_scan], "
            "[is_priority_queue], [is_temp_table], [is_temp_table_disk], [merge_passes], [Users]) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT([CRC], [Db]%s) DO UPDATE SET [Count] = [Count] + excluded.[Count], "
            "[Users] = CASE WHEN excluded.[Users] IS NULL THEN [Users] ELSE MAX(IFNULL([Users], 0), excluded.[Users]) END, "
            "[First_Seen] = MIN([First_Seen], excluded.[First_Seen]), "
            "[Last_Seen] = MAX([Last_Seen], excluded.[Last_Seen]), "
            "[Max_Time] = MAX([Max_Time], excluded.[Max_Time])",
            m_tableName.GetText(), filter.includeUserHost ? ", [User_Host]" : "");
        // A key can be flushed more than once in a run, so these totals are added to the stored
        // ones under the same rule as in memory.
        for (const char* column :
             {"Average_Time", "Lock_time", "Average_Rows_Sent", "Average_Rows_Examined", "rows_affected", "merge_passes"})
            AppendReportedSum(m_upsertSql, column);
        // A stored flag wins unless it is NULL or negative, which keeps the first reported value
        // across flushes.
        for (const char* column : kPlanColumns)
            m_upsertSql.AddSprintf(", [%s] = CASE WHEN [%s] IS NULL OR [%s] < 0 THEN excluded.[%s] ELSE [%s] END",
                                   column, column, column, column, column);
    }
    qxSQLite& db = *m_target;
    sqlite3_stmt** stmt = &m_insertStmt;
    auto bindRow = [&](const Aggregate& a) {
        sqlite3_stmt* s = *stmt;
        // The texts live until the step: bound without a copy.
        sqlite3_bind_int64(s, 1, a.crc);
        sqlite3_bind_text(s, 2, m_texts.Data(a.userHost), static_cast<int>(a.userHost.length), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, a.count);
        sqlite3_bind_int64(s, 4, a.first);
        sqlite3_bind_int64(s, 5, a.last);
        sqlite3_bind_double(s, 6, a.time);
        sqlite3_bind_double(s, 7, a.maxTime);
        sqlite3_bind_double(s, 8, a.lock);
        sqlite3_bind_text(s, 9, m_texts.Data(a.query), static_cast<int>(a.query.length), SQLITE_STATIC);
        sqlite3_bind_int64(s, 10, a.rowsSent);
        sqlite3_bind_int64(s, 11, a.rowsExamined);
        sqlite3_bind_text(s, 12, m_texts.Data(a.db), static_cast<int>(a.db.length), SQLITE_STATIC);
        sqlite3_bind_text(s, 13, m_texts.Data(a.example), static_cast<int>(a.example.length), SQLITE_STATIC);
        sqlite3_bind_int(s, 14, a.isExplain);
        sqlite3_bind_int64(s, 15, a.rowsAffected);
        // Parameters 16 to 22 are the seven flags, in the order kOrder gave them. A row without
        // plan fields binds NULL, so a later flush that has them can still fill the columns.
        for (int p = 0; p < 7; ++p) {
            if (a.hasPlan)
                sqlite3_bind_int(s, 16 + p, a.plan[p]);
            else
                sqlite3_bind_null(s, 16 + p);
        }
        if (a.hasPlan)
            sqlite3_bind_int64(s, 23, a.mergePasses);
        else
            sqlite3_bind_null(s, 23);
        // A zero count is bound as NULL, which makes the upsert leave the stored Users value
        // alone.
        if (a.users.count)
            sqlite3_bind_int64(s, 24, a.users.count);
        else
            sqlite3_bind_null(s, 24);
    };
    qxString error;
    int failedPrepare = 0;
    const int ok = FlushRows(db, m_targetRecord, stmt, m_upsertSql, m_aggregates, bindRow, error, &failedPrepare);
    // Counts the rows sent to the table, so a key written in two flushes counts twice.
    if (ok) m_rowsWritten += static_cast<int64_t>(m_aggregates.size());
    // Swapping with an empty vector also releases its memory. The index holds positions in this
    // vector and the rows hold references into the texts, so all three are emptied at once,
    // whether or not the write succeeded.
    std::vector<Aggregate>().swap(m_aggregates);
    m_index.Clear();
    m_texts.Clear();
    if (!ok) {
        SetError(error.GetText());
        const char* server = m_serverName.GetLength() ? m_serverName.GetText() : nullptr;
        // The flag only selects the log message; the caller gets the same error text and false in
        // both cases.
        if (failedPrepare)
            qxLogError(kSource, __LINE__, -1, server, "UpdateOrInsertIntoSQLite: Unable to prepare SQLite statement -- %s",
                       error.GetText());
        else
            qxLogError(kSource, __LINE__, -1, server, "UpdateOrInsertIntoSQLite: Unable to execute SQLite statement -- %s",
                       error.GetText());
        return false;
    }
    return true;
}

// The result is kept first so that the statements are finalized after a failed flush as well. The
// next flush then builds its SQL again.
bool PopulateFromSlowQueryLog::FinishFold(const AnalyzerFilter& filter) {
    const bool ok = FlushFold(filter);
    FinalizeStatements();
    return ok;
}
