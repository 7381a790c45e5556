// PopulateFromGeneralQueryLog: the common base of the general-query-log readers (file and table).
// The readers keep the map from connection ids to user-host texts, fill the entry record and
// call InsertOrCount once per entry; at the end of their read they call FinishFold.
//
// Entries are folded in memory, one row per [CRC] (and [User_Host] when the run groups by user
// and host), and written with one prepared upsert inside one transaction when the reader ends
// and whenever the map holds more than the flush limit of keys (INI "Analyzer_flush_keys",
// default 100000; 0 writes every entry at once). [Query], [ExampleQuery], [User_Host] and
// [Last_Seen] come from the entry that created the row, so [Last_Seen] holds the time of the
// first entry read. The statement and example texts pass RedactSecrets before they are folded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "querylog/analyzerfold.h"
#include "sniff/queryanalyzersource.h"
#include "src/qxstring.h"

// One parsed general-log entry.
struct GeneralLogEntry {
    qxString entryTime;  // Unix seconds as decimal text
    qxString statement;  // as prepared for aggregation
    qxString connectionId;
    qxString userHost;
    qxString commandType;
    qxString exampleQuery;  // as logged
};

class PopulateFromGeneralQueryLog : public QueryAnalyzerSource {
public:
    PopulateFromGeneralQueryLog();
    ~PopulateFromGeneralQueryLog() override;

    // Folds the current entry. true when folded or skipped as outside the time frame; false when
    // a write failed (the error text holds SQLite's text), which stops the reader.
    bool InsertOrCount(const AnalyzerFilter& filter);
    bool FlushFold(const AnalyzerFilter& filter);
    bool FinishFold(const AnalyzerFilter& filter);

    GeneralLogEntry& Entry() { return m_entry; }
    void SetFlushKeys(size_t keys) { m_flushKeys = keys; }

private:
    struct Aggregate {
        int64_t crc = 0;
        FoldTexts::Ref userHost, query, example;
        int64_t count = 0, lastSeen = 0;
        uint64_t key = 0;     // the index hash of the row's key
        FoldUsers::Of users;  // the row's accounts when rows are not kept per user and host
    };

    GeneralLogEntry m_entry;
    size_t m_flushKeys = 100000;
    FoldIndex m_index;
    std::vector<Aggregate> m_aggregates;
    FoldTexts m_texts;
    FoldUsers m_users;
    qxString m_example;
    qxString m_redacted;
    qxString m_fingerprint;
    qxString m_upsertSql;
};
