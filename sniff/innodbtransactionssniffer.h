// InnoDBTransactionsSniffer: the profiler's process-list sniffer that also turns a tick's open
// InnoDB transactions (INNODB_TRX joined with the process list and the lock tables) into rows of
// innodb_transactions and innodb_locks of the session file: one row per statement seen inside a
// transaction in one state ("RUNNING", or "LOCK WAIT" naming its blocker), whose end time moves
// forward while it is seen again, and one lock row per lock id.
//
// Server times: "currenttime" (CURRENT_TIMESTAMP) is rendered in the session's time zone, which
// the recorder sets to '+00:00' at connect; "trx_started" is rendered by InnoDB in the server's
// system zone whatever the session zone, so it is converted with the system zone's offset that
// the recorder reads at connect (SetServerZoneOffset). The monitoring host's zone plays no part.
#pragma once

#include "sniff/processlistsniffer.h"

// One result row of the transactions statement.
struct InnoDBTransactionRow {
    qxString trx_id;
    qxString trx_query;
    qxString trx_query_id;  // query_master id of trx_query
    qxString trx_user;
    qxString trx_host;
    qxString trx_db;
    qxString trx_state;
    qxString trx_start_time;  // Unix seconds
    qxString currenttime;     // Unix seconds
    qxString querytime;
    qxString blocking_trx_id;
    qxString blocking_trx_query;
    qxString blocking_query_id;  // query_master id of blocking_trx_query
    qxString blockingquerytime;
    qxString spare;
    qxString lock_id;
    qxString lock_table;
    qxString lock_type;
    qxString lock_index;
    qxString lock_data;
    qxString lock_mode;
};

class InnoDBTransactionsSniffer : public ProcessListSniffer {
public:
    InnoDBTransactionsSniffer();
    ~InnoDBTransactionsSniffer() override;
    void FinalizeStatements() override;

    // Stores the caller's stored result of the transactions statement (the caller keeps it and
    // frees it). Always 1: a failed row is logged and skipped.
    int ProcessTransactions(MYSQL_RES* result);
    // Seconds the server's system zone is ahead of UTC (TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(),
    // NOW()) under time_zone 'SYSTEM'): the zone of "trx_started".
    void SetServerZoneOffset(int seconds) { m_zoneOffset = seconds; }

    // Steps.
    // 0 when a time could not be converted (the fields after it are left unread).
    int ReadTransactionRow(InnoDBTransactionRow& row);
    static void ClearTransactionRow(InnoDBTransactionRow& row);
    int StoreTransaction(InnoDBTransactionRow& row);
    int StoreKnownTransaction(InnoDBTransactionRow& row);
    int FindTransactionRow(InnoDBTransactionRow& row, qxString& rowId);
    int UpdateTransactionEndTime(InnoDBTransactionRow& row, const qxString& rowId);
    int InsertIntoTransactionsTable(InnoDBTransactionRow& row);
    int InsertIntoLocksTable(InnoDBTransactionRow& row);
    // A server date-time text ("YYYY-MM-DD hh:mm:ss") rendered offsetSeconds ahead of UTC into
    // Unix seconds ("%d" in out); 0 when it cannot be read or lies before 1970.
    static int ToUnixTime(const char* text, int offsetSeconds, qxString& out);
    // The six numbers of a date-time text (year as years since 1900); 0 when fewer than six.
    static int SplitDateTime(const char* text, int parts[6]);

private:
    int Statement(sqlite3_stmt** slot, const char* sql, const char* failure);

    sqlite3_stmt* m_insertTrx = nullptr;
    sqlite3_stmt* m_insertBlockedTrx = nullptr;
    sqlite3_stmt* m_insertLock = nullptr;
    sqlite3_stmt* m_findRunning = nullptr;
    sqlite3_stmt* m_findLockWait = nullptr;
    sqlite3_stmt* m_updateEndTime = nullptr;
    int m_zoneOffset = 0;
};
