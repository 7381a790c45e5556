// PopulateFromGeneralQueryLog: folding general-log entries per query identity.
#include "querylog/populatefromgeneralquerylog.h"

#include <algorithm>

#include "querylog/analyzerfold.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

PopulateFromGeneralQueryLog::PopulateFromGeneralQueryLog() {
    m_flushKeys = ReadFlushKeys();
}

PopulateFromGeneralQueryLog::~PopulateFromGeneralQueryLog() {
    FinalizeStatements();
}

bool PopulateFromGeneralQueryLog::InsertOrCount(const AnalyzerFilter& filter) {
    int64_t t = 0;
    ParseInt64(m_entry.entryTime, &t);
    if (!TakeEntryTime(filter, t)) return true;
    if (IsHiddenUser(m_entry.userHost.GetText(), m_entry.userHost.GetLength(), filter)) return true;
    const int64_t crc = FoldIdentity(m_entry.statement, m_maxQueryLength, m_redacted, m_fingerprint);
    const char* userHost = m_entry.userHost.GetText();
    const size_t userHostLen = m_entry.userHost.GetLength();
    const bool byUserHost = filter.includeUserHost != 0;
    uint64_t hash = FoldIndex::Start(crc);
    if (byUserHost) hash = FoldIndex::Mix(hash, userHost, userHostLen);
    const int64_t found = m_index.Find(hash, [&](uint32_t row) {
        const Aggregate& x = m_aggregates[row];
        return x.crc == crc && (!byUserHost || m_texts.Equals(x.userHost, userHost, userHostLen));
    });
    if (found < 0) {
        m_index.Insert(hash, static_cast<uint32_t>(m_aggregates.size()));
        m_aggregates.emplace_back();
        Aggregate& a = m_aggregates.back();
        a.crc = crc;
        a.userHost = m_texts.Add(userHost, userHostLen);
        a.query = m_texts.Add(m_fingerprint.GetText(), m_fingerprint.GetLength());
        RedactSecrets(m_entry.exampleQuery.GetText(), m_entry.exampleQuery.GetLength(), m_example);
        a.example = m_texts.Add(m_example.GetText(), m_example.GetLength());
        a.lastSeen = t;
        a.count = 1;
    } else {
        ++m_aggregates[static_cast<size_t>(found)].count;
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
    auto bindRow = [&](const Aggregate& a) {
        sqlite3_stmt* s = *stmt;
        // The texts live until the step: bound without a copy.
        sqlite3_bind_int64(s, 1, a.crc);
        sqlite3_bind_text(s, 2, m_texts.Data(a.userHost), static_cast<int>(a.userHost.length), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, a.count);
        sqlite3_bind_int64(s, 4, a.lastSeen);
        sqlite3_bind_text(s, 5, m_texts.Data(a.query), static_cast<int>(a.query.length), SQLITE_STATIC);
        sqlite3_bind_text(s, 6, m_texts.Data(a.example), static_cast<int>(a.example.length), SQLITE_STATIC);
    };
    qxString error;
    int failedPrepare = 0;
    const int ok =
        FlushRows(db, m_targetRecord, stmt, m_upsertSql, m_aggregates, bindRow, error, &failedPrepare);
    if (ok) m_rowsWritten += static_cast<int64_t>(m_aggregates.size());
    std::vector<Aggregate>().swap(m_aggregates);
    m_index.Clear();
    m_texts.Clear();
    if (!ok) {
        SetError(error.GetText());
        return false;
    }
    return true;
}

bool PopulateFromGeneralQueryLog::FinishFold(const AnalyzerFilter& filter) {
    const bool ok = FlushFold(filter);
    FinalizeStatements();
    return ok;
}
