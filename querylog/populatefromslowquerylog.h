// PopulateFromSlowQueryLog: the common base of the slow-query-log readers (file and table). The
// readers fill the entry record, normalise the statement, test the user/host filter and call
// UpdateOrInsertIntoSQLite once per entry; at the end of their read they call FinishFold.
//
// Entries are folded in memory, keyed like the fill table ([CRC] and [Db], plus [User_Host] when
// the run groups by user and host), and written with one prepared upsert inside one transaction
// when the reader ends and whenever the map holds more than the flush limit of keys (INI
// "Analyzer_flush_keys", default 100000; 0 writes every entry at once). A row's sums skip values
// the log did not report; a stored "not reported" (-1) gives way to the first reported value.
// [First_Seen] is the earliest, [Last_Seen] the latest entry time, whatever the reading order.
// The statement and example texts pass RedactSecrets before they are folded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "querylog/analyzerfold.h"
#include "sniff/queryanalyzersource.h"
#include "src/qxstring.h"

// One parsed slow-log entry. Absent numbers are -1.
struct SlowLogEntry {
    enum { kFullScan, kFullJoin, kTempTable, kTempTableDisk, kFileSort, kFileSortDisk, kPriorityQueue, kMergePasses };

    qxString userHost;
    qxString entryTime;  // Unix seconds as decimal text
    qxString statement;
    double lockTime = -1.0;
    double queryTime = -1.0;
    int64_t rowsExamined = -1;
    int64_t rowsSent = -1;
    qxString db;  // carries over from entry to entry
    qxString exampleQuery;
    int explainable = 0;
    int plan[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int64_t rowsAffected = -1;

    // Texts emptied except the database, numbers to -1.
    void Reset();
};

class PopulateFromSlowQueryLog : public QueryAnalyzerSource {
public:
    PopulateFromSlowQueryLog();
    ~PopulateFromSlowQueryLog() override;

    // Folds the current entry under the normalised query text. true when folded or skipped as
    // outside the time frame; false when a write failed (error text set, logged).
    bool UpdateOrInsertIntoSQLite(const qxString& query, const AnalyzerFilter& filter);
    // Writes what is folded and finalizes the statements. true, or false as above.
    bool FinishFold(const AnalyzerFilter& filter);
    // Writes what is folded (one transaction). true, or false as above.
    bool FlushFold(const AnalyzerFilter& filter);

    SlowLogEntry& Entry() { return m_entry; }
    void SetServerName(const qxString& name) { m_serverName.SetAs(name); }
    void SetFlushKeys(size_t keys) { m_flushKeys = keys; }
    size_t GetFoldedKeys() const { return m_aggregates.size(); }

private:
    struct Aggregate {
        int64_t crc = 0;
        FoldTexts::Ref userHost, db, query, example;
        int isExplain = 0;
        int64_t count = 0, first = 0, last = 0;
        double time = -1.0, maxTime = -1.0, lock = -1.0;
        int64_t rowsSent = -1, rowsExamined = -1, rowsAffected = -1, mergePasses = -1;
        int hasPlan = 0;
        int plan[7] = {-1, -1, -1, -1, -1, -1, -1};
        uint64_t key = 0;     // the index hash of the row's key
        FoldUsers::Of users;  // the row's accounts when rows are not kept per user and host
    };

    SlowLogEntry m_entry;
    qxString m_serverName;
    size_t m_flushKeys = 100000;
    FoldIndex m_index;  // key -> position in m_aggregates
    std::vector<Aggregate> m_aggregates;
    FoldTexts m_texts;
    FoldUsers m_users;
    qxString m_redacted;
    qxString m_fingerprint;
    qxString m_example;
    qxString m_upsertSql;
};
