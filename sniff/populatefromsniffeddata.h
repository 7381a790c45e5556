// PopulateFromSniffedData: the query-analyzer source over a server's sniffer store sniffer.data
// and its per-day cache snifferCache.data (both in the server's directory).
//
// The cache holds one row per statement (query_master id), database and UTC day. The daily
// sniffer-cache service calls GenerateCache once per server: every observation from the first
// uncached day (`uptime >=` the day after the cache's last day) up to today's UTC midnight
// (excluded) is folded in by one INSERT ... SELECT inside one transaction, so a failed run leaves
// the cache as it was and the next run takes the same days.
//
// Populate reads the sniffed statements of a time frame into the analyzer's fill table through
// one of three paths: direct (a frame of at most one day, or no cache rows: one grouped SELECT
// over sniffer.data), cache-only (the frame ends before the first uncached day) or combined (the
// cached days plus the live observations after them, through [temp_aggr] on the store
// connection). The rows pass through [temp_sniff] on the work database, which stays there for
// the occurrence points (sparklines) of the listed rows.
//
// Request and setting texts never enter a statement: the database paths are bound to ATTACH,
// the host and user items are bound as LIKE parameters ("*" becomes "%"), the time bounds are
// bound as integers and the statement filter runs as a pattern compiled once per source under
// PCRE's limits. Every connection has the 300000 ms busy time-out and the collection threads'
// busy handler, as the sniffer writes and the purge trims both files meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sniff/queryanalyzersource.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

class ConnectionDetails;

// The result row being converted.
struct SniffedDisplayRow {
    qxString user, host, query, exampleQuery;
    int isExplain = 0;
    qxString count, queryTime;
    qxString spare1, spare2;
    int64_t firstSeen = 0, lastSeen = 0;
    double maxTime = 0;
    qxString db, errCount, warningCount, avgTime, minTime, lockTime, rowsSent, rowsAffected, rowsExamined,
        tempDiskTables, tempMemTables, selectFullJoin, selectFullRangeJoin, selectRange, selectRangeCheck, selectScan,
        sortMergePasses, sortRange, sortRows, sortScan, noIndexUsed, noGoodIndexUsed, digest;
    int64_t snapshotQueryId = 0;
};

class PopulateFromSniffedData : public QueryAnalyzerSource {
public:
    PopulateFromSniffedData();
    ~PopulateFromSniffedData() override;

    int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                 qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                 int* rowsAffected) override;
    int GenerateCache(const ConnectionDetails& server) override;
    // The occurrence points "uptime:querytime:count,..." of one listed row (limited to its user
    // and host when the filter groups by them). 1, or 0 when the statement cannot be prepared.
    int GetQueryOccurenceInstances(int64_t snapshotId, const qxString& db, const qxString& crc, const qxString& user,
                                   const qxString& host, qxString& out) override;
    // For reads after the analysis request (sort, page): the store opened for the occurrence
    // points, [temp_sniff] of the earlier run still on target. 1/0.
    int OpenForOccurrences(const AnalyzerFilter& filter, const ConnectionDetails& server, qxSQLite* target);

    // The earliest observation time in sniffer.data or snifferCache.data of a server; 0 when
    // neither holds one.
    static int64_t GetDataAvailableTime(const ConnectionDetails& server);

    // The operations below are the source's steps (public for the tests).
    int OpenDatabase(qxSQLite& db, const char* fileName);
    int IsTableExists(qxSQLite& db, const char* table);
    int InitCacheGeneration(const ConnectionDetails& server);
    int CreateSnifferCacheTable();
    void GetLastEnteredTSFromCache(qxSQLite& db);
    int InsertIntoSnifferCache();
    const qxString& GetNextDayTime() const { return m_nextDayTime; }
    int IsShortTimeFrame() const { return m_shortTimeFrame; }
    // Which path the last Populate took: 0 none, 1 direct, 2 cache only, 3 combined.
    int GetReadPath() const { return m_readPath; }

private:
    // A value bound to a statement: text (a LIKE item) or integer.
    struct Bound {
        int isText = 0;
        std::string text;
        int64_t number = 0;
    };
    int ReadDirect(const ConnectionDetails& server);
    int ReadThroughCache(const ConnectionDetails& server);
    int ReadCacheOnly(const ConnectionDetails& server);
    int FetchAndInsertFromCacheAndSniffer(const ConnectionDetails& server);
    void BuildStoreSelect(const ConnectionDetails& server, qxString& out, std::vector<Bound>& binds);
    void BuildCacheSelect(const ConnectionDetails& server, qxString& out, std::vector<Bound>& binds, int fromTempAggr);
    // " AND <column> <> ?" (after joiner) with the filter's hidden user bound, when one is set;
    // answers whether it wrote the condition.
    int AppendHiddenUser(const char* column, const char* joiner, qxString& out, std::vector<Bound>& binds) const;
    // " AND (<column> LIKE ? OR ...)" for the comma-separated items of list.
    static void AppendLikeList(const qxString& list, const char* column, const char* joiner, qxString& out,
                               std::vector<Bound>& binds);
    int BindAll(qxSQLite& db, sqlite3_stmt** stmt, const std::vector<Bound>& binds);
    int CopyRows(const ConnectionDetails& server, qxSQLite& db);
    int ConvertRow(const ConnectionDetails& server, qxSQLite& db);
    int InsertTempRow();
    int CreateTempSniff();
    int CopyFromTempTableToSnifferDisplay();
    int CreateTempTableAllQueries();
    int ExecuteQuery(qxSQLite& db, const char* sql);
    int PassesQueryFilter(const ConnectionDetails& server, const qxString& text);
    void SetNoRowsError(const ConnectionDetails& server);
    void LogLine(int line, const char* format, ...);
    void SetPeerError(const char* text);
    int64_t StartTime() const;
    int64_t EndTime() const;
    int TimeLimited() const;

    SniffedDisplayRow m_row;
    qxString m_directoryPath;
    qxSQLite m_store;
    const AnalyzerFilter* m_filter = nullptr;
    int64_t m_spare = 0;
    sqlite3_stmt* m_tempRowStmt = nullptr;
    int m_snifferEnabled = 0;
    qxString m_serverName;
    int m_snifferType = 1;
    int m_cacheTableExists = 0;
    qxString m_nextDayTime;
    qxString m_todayStartTime;
    qxSQLite m_cache;
    sqlite3_stmt* m_cacheStmt = nullptr;
    int m_shortTimeFrame = 0;
    int m_readPath = 0;
    int m_tempAggrCreated = 0;
    qxString m_storeDir;  // the server's directory (the directory path member follows the last file opened)
};
