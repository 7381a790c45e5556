// PopulateFromGeneralQueryLog: folding general-log entries per query identity.
#include "querylog/populatefromgeneralquerylog.h"

#include <algorithm>

#include "querylog/analyzerfold.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"

// The configured flush limit replaces the member's default here, and SetFlushKeys can still
// override it before the first entry is folded.
PopulateFromGeneralQueryLog::PopulateFromGeneralQueryLog() {
    m_flushKeys = ReadFlushKeys();
}

PopulateFromGeneralQueryLog::~PopulateFromGeneralQueryLog() {
    FinalizeStatements();
}

bool PopulateFromGeneralQueryLog::InsertOrCount(const AnalyzerFilter& filter) {
    int64_t t = 0;
    ParseInt64(m_entry.entryTime, &t);
    // The general log names no user and host lists: only the time frame and the hidden account.
    if (!AdmitEntry(m_entry.userHost, t, filter, false)) return true;
    // This must run before the row is created: m_fingerprint, filled here, becomes the stored
    // query text of a new row.
    const int64_t crc = FoldIdentity(m_entry.statement, m_maxQueryLength, m_redacted, m_fingerprint);
    const char* userHost = m_entry.userHost.GetText();
    const size_t userHostLen = m_entry.userHost.GetLength();
    const bool byUserHost = filter.includeUserHost != 0;
    uint64_t hash = FoldIndex::Start(crc);
    if (byUserHost) hash = FoldIndex::Mix(hash, userHost, userHostLen);
    // The hash only narrows the search. The callback compares the CRC and, when grouping, the
    // user-host text, so two keys that share a hash keep separate rows.
    const int64_t found = m_index.Find(hash, [&](uint32_t row) {
        const Aggregate& x = m_aggregates[row];
        return x.crc == crc && (!byUserHost || m_texts.Equals(x.userHost, userHost, userHostLen));
    });
    if (found < 0) {
        // The size before emplace_back is the position the new row gets: with three rows held, the
        // index stores 3. Inserting after it would point one row too far.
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
        a.key = hash;
    } else {
        ++m_aggregates[static_cast<size_t>(found)].count;
    }
    // A row kept per user and host has a single account, so accounts are noted only for the wider
    // rows. When nothing was found, back() is the row just added.
    if (!byUserHost) {
        Aggregate& a = found < 0 ? m_aggregates.back() : m_aggregates[static_cast<size_t>(found)];
        m_users.Note(a.key, a.users, FoldUsers::Hash(userHost, userHostLen));
    }
    // The limit is exceeded, not reached: with a limit of 2 the third distinct key triggers the
    // write, and with 0 the first one does.
    if (m_aggregates.size() > m_flushKeys) {
        // The accounts must be handed over before FlushFold, which discards the rows that hold
        // them.
        if (!byUserHost)
            for (const Aggregate& a : m_aggregates) m_users.Flushing(a.key, a.users);
        return FlushFold(filter);
    }
    return true;
}

bool PopulateFromGeneralQueryLog::FlushFold(const AnalyzerFilter& filter) {
    if (m_aggregates.empty()) return true;
    if (!m_target) {
        SetError("InsertOrCount: no work database");
        return false;
    }
    // The text is built only while no statement exists, so table name and grouping must stay the
    // same between flushes. Users takes the larger count, not the sum: stored 3 and incoming 5
    // give 5.
    if (!m_insertStmt)
        m_upsertSql.Sprintf(
            "INSERT INTO [%s]([CRC], [User_Host], [Count], [Last_Seen], [Query], [ExampleQuery], [Users]) "
            "values(?, ?, ?, ?, ?, ?, ?) ON CONFLICT([CRC], [Db]%s) DO UPDATE SET [Count] = [Count] + excluded.[Count], "
            "[Users] = CASE WHEN excluded.[Users] IS NULL THEN [Users] ELSE MAX(IFNULL([Users], 0), excluded.[Users]) END",
            m_tableName.GetText(), filter.includeUserHost ? ", [User_Host]" : "");
    qxSQLite& db = *m_target;
    sqlite3_stmt** stmt = &m_insertStmt;
    // The statement is read through the pointer at each call, because it may still be null when
    // this lambda is created.
    auto bindRow = [&](const Aggregate& a) {
        sqlite3_stmt* s = *stmt;
        // The texts live until the step: bound without a copy.
        sqlite3_bind_int64(s, 1, a.crc);
        sqlite3_bind_text(s, 2, m_texts.Data(a.userHost), static_cast<int>(a.userHost.length), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, a.count);
        sqlite3_bind_int64(s, 4, a.lastSeen);
        sqlite3_bind_text(s, 5, m_texts.Data(a.query), static_cast<int>(a.query.length), SQLITE_STATIC);
        sqlite3_bind_text(s, 6, m_texts.Data(a.example), static_cast<int>(a.example.length), SQLITE_STATIC);
        if (a.users.count)
            sqlite3_bind_int64(s, 7, a.users.count);
        else
            sqlite3_bind_null(s, 7);
    };
    qxString error;
    int failedPrepare = 0;
    const int ok =
        FlushRows(db, m_targetRecord, stmt, m_upsertSql, m_aggregates, bindRow, error, &failedPrepare);
    if (ok) m_rowsWritten += static_cast<int64_t>(m_aggregates.size());
    // Rows, index and texts refer to each other and are emptied together, after a failed write
    // too.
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
