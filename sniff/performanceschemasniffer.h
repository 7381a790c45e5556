// PerformanceSchemaSniffer: samples a server's statement digests
// (performance_schema.events_statements_summary_by_digest, with an example statement from
// events_statements_history_long) and stores, per digest series and interval, what the digest
// did since its previous sample.
//
// The server keeps cumulative totals per digest since the digest's first_seen; a series is
// (query_master id, schema, first_seen). The last totals stored per series are kept in the
// in-memory TEMP table last_query_info; a round stores the differences in query_snapshot.
// last_query_info lives as long as the sniffer and survives the purge of the store, so purged
// rows are never counted again. A series without a row there (stored before the sniffer started)
// continues from its stored sums while they are whole: when its first_seen lies after every
// cut-off a purge may have made (the start minus the purge limit, then the last purge's
// cut-off), and before the purge deletes its rows those sums are copied into last_query_info.
// Any other such series may have lost rows already: its first sighting only records its totals
// as the baseline of the next interval.
//
// A background round (Sniff) runs in one transaction on sniffer.data and, when
// sniffer_truncate_perfschema is 1 and the digest table is more than 80 % full, empties the
// server's digest table afterwards.
//
// The profiler pass (AttachToSession, ProcessRealTimeResult) stores a tick's digests into a
// profiler session file and sums the interval values into the session's temp_queries and
// temp_slowqueries (ticks other than 0, once lastCollectedTime is known).
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <unordered_map>

#include "sniff/sniffer.h"

class qxSQLiteDB;

// The example of each digest and schema among a read of events_statements_history_long: the
// greatest execution by (its connection still open, thread_id, event_id), with the text, thread
// and the thread's user and host as the threads table gave them. Threads are added first, then
// the executions; the digest and schema match byte for byte (a null schema only a null one). A
// null text (executions read without their texts) picks the same execution with an empty text.
class DigestExamples {
public:
    struct Pick {
        int set = 0, open = 0;
        uint64_t thread = 0, event = 0;
        std::string text;
    };
    struct Thread {
        int hasUser = 0, hasHost = 0;
        std::string user, host;
    };
    void AddThread(const char* threadId, const char* user, const char* host);
    void AddExecution(const char* digest, const char* schema, const char* threadId, const char* eventId,
                      const char* text);
    const Pick* Find(const char* digest, const char* schema) const;
    // The thread's user and host while its connection is open; null once it is gone.
    const Thread* FindThread(uint64_t thread) const;

private:
    static void Key(const char* digest, const char* schema, std::string& key);
    std::unordered_map<std::string, Pick> m_picks;
    std::string m_key;
    std::unordered_map<uint64_t, Thread> m_threads;
};

class PerformanceSchemaSniffer : public Sniffer {
public:
    PerformanceSchemaSniffer();
    ~PerformanceSchemaSniffer() override;

    int Sniff() override;
    int CreateNotifyTable() override { return 0; }
    int CreateLastQueryInfoTable() override;
    // Fills last_query_info with the stored sums of every series that has no row there yet.
    int PopulateLastQueryInfoTable() override;
    int DeleteFromLastQueryInfoTable(qxSQLite* db) override;
    // Purge step: the series the purge is about to cut (rows at or before cutoff) that have no
    // last_query_info row get their stored sums, read on the purge connection db.
    int KeepSeriesBeforePurge(qxSQLite* db, int64_t cutoff) override;
    void FinalizeStatements() override;

    // The digest statement asking for digests last seen after lastCollectedTime, each with its
    // example (one statement: the profiler's tick batch).
    static void BuildDigestStatement(int32_t lastCollectedTime, qxString& out);
    // A round's statements for the same: the digests alone, the executions that may be their
    // examples (withTexts 0: without their texts, the same columns otherwise), and the threads
    // (read in that order; DigestExamples picks the examples).
    static void BuildRoundStatements(int32_t lastCollectedTime, int withTexts, qxString& digests,
                                     qxString& executions, const char*& threads);
    // Every statement text this sniffer sends by itself (times as 0), for the list of this
    // system's own statements (collect/ownstatements.h).
    static void OwnStatementTexts(std::vector<std::string>& out);

    // Profiler mode: db shares the session file's connection, currentDb = the session's memory
    // database (temp_queries, temp_slowqueries). A continued session that is not new seeds
    // sessionStart from temp_queries.
    void AttachToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb, const ConnectionDetails* details,
                         int isContinueSession, int isNewSession);
    // One profiler pass over the caller's stored result of the digest statement (the caller
    // keeps it and frees it). tick 0: stored, not summed. 1, or 0 when a row could not be stored.
    int ProcessRealTimeResult(MYSQL_RES* result, int tick);
    // lastCollectedTime = MAX(uptime) of query_snapshot on db (0 for an empty table). 1 or 0.
    int LoadLastCollectedTime();
    // The same after a committed round, from the rows stored since the last load or advance
    // alone (the table's older rows hold nothing later, and a purge only takes the oldest):
    // a round does not read the whole table, which holds a day of rounds. 1 or 0.
    int AdvanceLastCollectedTime();
    int32_t GetLastCollectedTime() const { return m_lastCollectedTime; }
    void SetOwnThreadId(int id) { SetOwnConnectionId(id); }

    // Round steps.
    int OpenSnifferDb();
    int SniffDigests();
    // Whether a digest of the current (stored) digests result may need its example text: one the
    // kept ids do not know with its example stored. The result is back at its first row after.
    int DigestsNeedExampleText();
    void ReadDigestRow(SniffedQuery& r);
    // The example of r's digest in the schema (null: the digest row's Db is null): its text,
    // thread, and the thread's user and host while its connection is open.
    static void FillExample(const DigestExamples& examples, const char* schema, SniffedQuery& r);
    int StoreDigestRow(SniffedQuery& r);
    static void CopyDigestTotals(const SniffedQuery& r, SniffedQuery& last);
    // Turns r's totals into interval values against the previous totals (fromSnapshots 1: the
    // sums stored in query_snapshot, else last_query_info's row, when there is one); last
    // receives r's totals with the larger maxtime. kCountGrew when the count grew, kCountSame
    // when not, kNoPrevious without a previous row or when it could not be read (r unchanged).
    enum { kNoPrevious = -1, kCountSame = 0, kCountGrew = 1 };
    int GetInformationForLastQuery(SniffedQuery& r, SniffedQuery& last, int fromSnapshots);
    int CheckQueryInLastQueryInfo(SniffedQuery& r);
    int InsertIntoLastQueryInfo(SniffedQuery& v);
    int UpdateLastQueryInfo(SniffedQuery& v);
    // The example statement of a known digest that had none.
    int InsertToMaster(SniffedQuery& r);
    using Sniffer::InsertToMaster;
    // The digests in the server's table (whole 0: 1 when it holds any); 0 when it holds none or
    // the statement failed.
    int64_t GetDigestCount(int whole);
    int64_t GetDigestsSize();
    int TruncatePerfSchemaTables();
    // Sums r into temp_queries (kind 0) or temp_slowqueries (kind 1).
    int HandleQuery(SniffedQuery& r, int kind);
    int InsertStartTime(int64_t t);
    int SeedStartTime();
    // 0 when the current row is the profiler's own connection.
    int IsNotOwnThread();

    // Series whose previous totals were read from query_snapshot sums since the object began.
    int64_t GetSnapshotSumReadsForTest() const { return m_snapshotSumReads; }

private:
    int PrepareOn(qxSQLite* db, sqlite3_stmt** slot, const char* sql, const char* failure);
    int FillLastQueryInfo(qxSQLite* db, const char* where, int64_t cutoff);
    void ProfilerStep(SniffedQuery& r);
    // MAX(uptime) and MAX(pkeyid) of the query_snapshot rows after key (0 and 0 for none).
    int ReadLastCollectedSince(int64_t key, int64_t& latest, int64_t& lastKey);

    int32_t m_lastCollectedTime = 0;
    // The highest pkeyid of query_snapshot when lastCollectedTime was last read.
    int64_t m_lastSnapshotKey = 0;
    // Statements on currentDb ([0] temp_queries, [1] temp_slowqueries).
    sqlite3_stmt* m_findAggregate[2] = {nullptr, nullptr};
    sqlite3_stmt* m_updateAggregate[2] = {nullptr, nullptr};
    sqlite3_stmt* m_insertAggregate[2] = {nullptr, nullptr};
    sqlite3_stmt* m_seedStart = nullptr;
    // Statements on lastInfoDb.
    sqlite3_stmt* m_insertLast = nullptr;
    sqlite3_stmt* m_updateLast = nullptr;
    sqlite3_stmt* m_selectLast = nullptr;
    sqlite3_stmt* m_countLast = nullptr;
    // Statements on db.
    sqlite3_stmt* m_snapshotSums = nullptr;
    sqlite3_stmt* m_updateExample = nullptr;
    sqlite3_stmt* m_insertStart = nullptr;
    sqlite3_stmt* m_lastCollected = nullptr;
    qxSQLite* m_lastInfoDb = nullptr;
    int64_t m_sessionStart = 0;
    int m_tick = 0;
    // Series that began at or before this time may have lost rows to a purge.
    int64_t m_safeAfter = 0;
    // Column positions of the digest result being read.
    MYSQL_RES* m_indexedResult = nullptr;
    int m_digestColumns[40];
    int64_t m_snapshotSumReads = 0;
};
