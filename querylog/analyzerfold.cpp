// FlushFold: the transaction that writes folded aggregates.
#include "querylog/analyzerfold.h"

#include "service/configmgr.h"
#include "sniff/queryidentity.h"
#include "src/qxredact.h"

// Computes the key a statement is folded under and writes folded rows as one transaction. The
// identity and the stored text both come from the redacted copy, not from the raw text. FlushFold
// keeps its prepared statement in the caller's stmt between calls.
size_t ReadFlushKeys() {
    const int keys = g_ConfigMgr ? g_ConfigMgr->ReadIniInt("Analyzer_flush_keys", 100000) : 100000;
    return keys < 0 ? 100000 : static_cast<size_t>(keys);
}

int64_t FoldIdentity(const qxString& text, int maxLength, qxString& redacted, qxString& fingerprint) {
    RedactSecrets(text.GetText(), text.GetLength(), redacted);
    return ComputeQueryIdentity(redacted, 1, maxLength, fingerprint);
}

int FlushFold(qxSQLite& db, qxSQLiteDB* lockRecord, sqlite3_stmt** stmt, const qxString& sql, size_t count,
              const std::function<void(size_t)>& bindRow, qxString& error, int* failedPrepare) {
    *failedPrepare = 0;
    if (!*stmt && !db.Prepare(stmt, sql)) {
        error.SetAs(db.GetErrorText());
        *failedPrepare = 1;
        return 0;
    }
    // Taken before BEGIN and given back after COMMIT or ROLLBACK, so no other holder of the lock
    // runs statements inside this transaction.
    if (lockRecord) lockRecord->m_writeLock.Lock();
    qxString ignored;
    int ok = db.Exec("BEGIN", ignored);
    if (!ok) error.SetAs(db.GetErrorText());
    for (size_t i = 0; ok && i < count; ++i) {
        bindRow(i);
        if (!db.Step(stmt, 0)) {
            // Read before Reset and ROLLBACK, which can replace the connection's error text.
            error.SetAs(db.GetErrorText());
            ok = 0;
        }
        db.Reset(stmt);
    }
    if (ok && !db.Exec("COMMIT", ignored)) {
        error.SetAs(db.GetErrorText());
        ok = 0;
    }
    if (!ok) db.Exec("ROLLBACK", ignored);
    if (lockRecord) lockRecord->m_writeLock.Unlock();
    return ok;
}
