// PopulateFromSlowQueryLog: folding slow-log entries per query identity.
#include "querylog/populatefromslowquerylog.h"

#include <cstring>

#include "querylog/analyzerfold.h"
#include "service/configmgr.h"
#include "sniff/queryidentity.h"
#include "src/qxlogger.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "populatefromslowquerylog";

// A sum of reported values: a negative value was not reported and adds nothing.
template <typename T>
void AddReported(T& sum, T value) {
    if (value < 0) return;
    sum = sum < 0 ? value : sum + value;
}

// The SQL of the same rule for one column of the upsert.
void AppendReportedSum(qxString& sql, const char* column) {
    sql.AddSprintf(", [%s] = CASE WHEN excluded.[%s] IS NULL OR excluded.[%s] < 0 THEN [%s] "
                   "WHEN [%s] IS NULL OR [%s] < 0 THEN excluded.[%s] ELSE [%s] + excluded.[%s] END",
                   column, column, column, column, column, column, column, column, column);
}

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
    for (int& p : plan) p = -1;
    rowsAffected = -1;
}

PopulateFromSlowQueryLog::PopulateFromSlowQueryLog() {
    m_inStatement = 0;
    m_inComment = 0;
    if (g_ConfigMgr) {
        const int keys = g_ConfigMgr->ReadIniInt("Analyzer_flush_keys", 100000);
        m_flushKeys = keys < 0 ? 100000 : static_cast<size_t>(keys);
    }
}

PopulateFromSlowQueryLog::~PopulateFromSlowQueryLog() {
    sqlite3_finalize(m_insertStmt);
    m_insertStmt = nullptr;
}

bool PopulateFromSlowQueryLog::UpdateOrInsertIntoSQLite(const qxString& query, const AnalyzerFilter& filter) {
    int64_t t = 0;
    ParseInt64(m_entry.entryTime, &t);
    if (!TakeEntryTime(filter, t)) return true;

    RedactSecrets(query.GetText(), query.GetLength(), m_redacted);
    const int64_t crc = ComputeQueryIdentity(m_redacted, 1, m_maxQueryLength, m_fingerprint);
    const char* userHost = m_entry.userHost.GetText();
    m_key.assign(reinterpret_cast<const char*>(&crc), sizeof(crc));
    m_key.append(m_entry.db.GetText(), m_entry.db.GetLength());
    if (filter.includeUserHost) {
        m_key.push_back('\0');
        m_key.append(userHost, m_entry.userHost.GetLength());
    }
    auto found = m_index.find(m_key);
    Aggregate* a;
    if (found == m_index.end()) {
        m_index.emplace(m_key, m_aggregates.size());
        m_aggregates.emplace_back();
        a = &m_aggregates.back();
        a->crc = crc;
        a->userHost.assign(userHost, m_entry.userHost.GetLength());
        a->db.assign(m_entry.db.GetText(), m_entry.db.GetLength());
        a->query.assign(m_fingerprint.GetText(), m_fingerprint.GetLength());
        qxString example;
        RedactSecrets(m_entry.exampleQuery.GetText(), m_entry.exampleQuery.GetLength(), example);
        a->example.assign(example.GetText(), example.GetLength());
        a->isExplain = m_entry.explainable;
        a->first = a->last = t;
    } else {
        a = &m_aggregates[found->second];
    }
    ++a->count;
    if (t < a->first) a->first = t;
    if (t > a->last) a->last = t;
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
        for (int i = 0; i < 7; ++i)
            if (!a->hasPlan || a->plan[i] < 0) a->plan[i] = m_entry.plan[kOrder[i]];
        a->hasPlan = 1;
        AddReported(a->mergePasses, static_cast<int64_t>(m_entry.plan[SlowLogEntry::kMergePasses]));
    }
    if (m_aggregates.size() > m_flushKeys) return FlushFold(filter);
    return true;
}

bool PopulateFromSlowQueryLog::FlushFold(const AnalyzerFilter& filter) {
    if (m_aggregates.empty()) return true;
    if (!m_target) {
        SetError("UpdateOrInsertIntoSQLite: no work database");
        return false;
    }
    if (!m_insertStmt) {
        m_upsertSql.Sprintf(
            "INSERT INTO [%s]([CRC], [User_Host], [Count], [First_Seen], [Last_Seen], [Average_Time], [Max_Time], "
            "[Lock_time], [Query], [Average_Rows_Sent], [Average_Rows_Examined], [Db], [ExampleQuery], [IsExplain], "
            "[rows_affected], [is_file_sort], [is_file_sort_disk], [is_full_join], [is_full_scan], "
            "[is_priority_queue], [is_temp_table], [is_temp_table_disk], [merge_passes]) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT([CRC], [Db]%s) DO UPDATE SET [Count] = [Count] + excluded.[Count], "
            "[First_Seen] = MIN([First_Seen], excluded.[First_Seen]), "
            "[Last_Seen] = MAX([Last_Seen], excluded.[Last_Seen]), "
            "[Max_Time] = MAX([Max_Time], excluded.[Max_Time])",
            m_tableName.GetText(), filter.includeUserHost ? ", [User_Host]" : "");
        for (const char* column :
             {"Average_Time", "Lock_time", "Average_Rows_Sent", "Average_Rows_Examined", "rows_affected", "merge_passes"})
            AppendReportedSum(m_upsertSql, column);
        for (const char* column : kPlanColumns)
            m_upsertSql.AddSprintf(", [%s] = CASE WHEN [%s] IS NULL OR [%s] < 0 THEN excluded.[%s] ELSE [%s] END",
                                   column, column, column, column, column);
    }
    qxSQLite& db = *m_target;
    sqlite3_stmt** stmt = &m_insertStmt;
    auto bindRow = [&](size_t i) {
        const Aggregate& a = m_aggregates[i];
        db.BindInt64(stmt, 1, a.crc);
        db.BindText(stmt, 2, a.userHost.c_str(), static_cast<int>(a.userHost.size()));
        db.BindInt64(stmt, 3, a.count);
        db.BindInt64(stmt, 4, a.first);
        db.BindInt64(stmt, 5, a.last);
        db.BindDouble(stmt, 6, a.time);
        db.BindDouble(stmt, 7, a.maxTime);
        db.BindDouble(stmt, 8, a.lock);
        db.BindText(stmt, 9, a.query.c_str(), static_cast<int>(a.query.size()));
        db.BindInt64(stmt, 10, a.rowsSent);
        db.BindInt64(stmt, 11, a.rowsExamined);
        db.BindText(stmt, 12, a.db.c_str(), static_cast<int>(a.db.size()));
        db.BindText(stmt, 13, a.example.c_str(), static_cast<int>(a.example.size()));
        db.BindInt(stmt, 14, a.isExplain);
        db.BindInt64(stmt, 15, a.rowsAffected);
        for (int p = 0; p < 7; ++p) {
            if (a.hasPlan)
                db.BindInt(stmt, 16 + p, a.plan[p]);
            else
                db.BindNull(stmt, 16 + p);
        }
        if (a.hasPlan)
            db.BindInt64(stmt, 23, a.mergePasses);
        else
            db.BindNull(stmt, 23);
    };
    qxString error;
    int failedPrepare = 0;
    const int ok = ::FlushFold(db, m_targetRecord, stmt, m_upsertSql, m_aggregates.size(), bindRow, error,
                               &failedPrepare);
    if (ok) m_rowsWritten += static_cast<int64_t>(m_aggregates.size());
    m_aggregates.clear();
    m_index.clear();
    if (!ok) {
        SetError(error.GetText());
        const char* server = m_serverName.GetLength() ? m_serverName.GetText() : nullptr;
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

bool PopulateFromSlowQueryLog::FinishFold(const AnalyzerFilter& filter) {
    const bool ok = FlushFold(filter);
    sqlite3_finalize(m_insertStmt);
    m_insertStmt = nullptr;
    sqlite3_finalize(m_updateStmt);
    m_updateStmt = nullptr;
    return ok;
}
