// PopulateFromGeneralQueryLog: folding general-log entries per query identity.
#include "querylog/populatefromgeneralquerylog.h"

#include "querylog/analyzerfold.h"
#include "service/configmgr.h"
#include "sniff/queryidentity.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

PopulateFromGeneralQueryLog::PopulateFromGeneralQueryLog() {
    if (g_ConfigMgr) {
        const int keys = g_ConfigMgr->ReadIniInt("Analyzer_flush_keys", 100000);
        m_flushKeys = keys < 0 ? 100000 : static_cast<size_t>(keys);
    }
}

PopulateFromGeneralQueryLog::~PopulateFromGeneralQueryLog() {
    sqlite3_finalize(m_insertStmt);
    m_insertStmt = nullptr;
}

bool PopulateFromGeneralQueryLog::InsertOrCount(const AnalyzerFilter& filter) {
    int64_t t = 0;
    ParseInt64(m_entry.entryTime, &t);
    if (!TakeEntryTime(filter, t)) return true;
    RedactSecrets(m_entry.statement.GetText(), m_entry.statement.GetLength(), m_redacted);
    const int64_t crc = ComputeQueryIdentity(m_redacted, 1, m_maxQueryLength, m_fingerprint);
    m_key.assign(reinterpret_cast<const char*>(&crc), sizeof(crc));
    if (filter.includeUserHost) m_key.append(m_entry.userHost.GetText(), m_entry.userHost.GetLength());
    auto found = m_index.find(m_key);
    if (found == m_index.end()) {
        m_index.emplace(m_key, m_aggregates.size());
        m_aggregates.emplace_back();
        Aggregate& a = m_aggregates.back();
        a.crc = crc;
        a.userHost.assign(m_entry.userHost.GetText(), m_entry.userHost.GetLength());
        a.query.assign(m_fingerprint.GetText(), m_fingerprint.GetLength());
        qxString example;
        RedactSecrets(m_entry.exampleQuery.GetText(), m_entry.exampleQuery.GetLength(), example);
        a.example.assign(example.GetText(), example.GetLength());
        a.lastSeen = t;
        a.count = 1;
    } else {
        ++m_aggregates[found->second].count;
    }
    if (m_aggregates.size() > m_flushKeys) return FlushFold(filter);
    return true;
}

bool PopulateFromGeneralQueryLog::FlushFold(const AnalyzerFilter& filter) {
    if (m_aggregates.empty()) return true;
    if (!m_target) {
        SetError("InsertOrCount: no work database");
        return false;
    }
    if (!m_insertStmt)
        m_upsertSql.Sprintf(
            "INSERT INTO [%s]([CRC], [User_Host], [Count], [Last_Seen], [Query], [ExampleQuery]) "
            "values(?, ?, ?, ?, ?, ?) ON CONFLICT([CRC], [Db]%s) DO UPDATE SET [Count] = [Count] + excluded.[Count]",
            m_tableName.GetText(), filter.includeUserHost ? ", [User_Host]" : "");
    qxSQLite& db = *m_target;
    sqlite3_stmt** stmt = &m_insertStmt;
    auto bindRow = [&](size_t i) {
        const Aggregate& a = m_aggregates[i];
        db.BindInt64(stmt, 1, a.crc);
        db.BindText(stmt, 2, a.userHost.c_str(), static_cast<int>(a.userHost.size()));
        db.BindInt64(stmt, 3, a.count);
        db.BindInt64(stmt, 4, a.lastSeen);
        db.BindText(stmt, 5, a.query.c_str(), static_cast<int>(a.query.size()));
        db.BindText(stmt, 6, a.example.c_str(), static_cast<int>(a.example.size()));
    };
    qxString error;
    int failedPrepare = 0;
    const int ok =
        ::FlushFold(db, m_targetRecord, stmt, m_upsertSql, m_aggregates.size(), bindRow, error, &failedPrepare);
    if (ok) m_rowsWritten += static_cast<int64_t>(m_aggregates.size());
    m_aggregates.clear();
    m_index.clear();
    if (!ok) {
        SetError(error.GetText());
        return false;
    }
    return true;
}

bool PopulateFromGeneralQueryLog::FinishFold(const AnalyzerFilter& filter) {
    const bool ok = FlushFold(filter);
    sqlite3_finalize(m_insertStmt);
    m_insertStmt = nullptr;
    sqlite3_finalize(m_updateStmt);
    m_updateStmt = nullptr;
    return ok;
}
