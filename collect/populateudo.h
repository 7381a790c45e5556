// PopulateUDO: one custom SQL object collected on one monitored server into the server's
// udo.data. This part is the value store: it turns the object's query result into series
// (object, key text, result column) and change-only values with absolute differences, queued
// while the result is read and written inside the collection's transaction once the
// collection's timestamp id is known.
//
// Series: one column_master row per (object, key text, column) for as long as it is present in
// consecutive collections of one collector; its timestamp_id is the last collection that saw
// it. Values: snapshot_master rows, stored only when a value differs (ignoring letter case)
// from the series' newest stored value. Readers take a series' value at collection T from its
// row with the greatest timestamp_id not above T.
//
// Every key, column name, value and id is bound; one collection prepares each statement once.
// An object belongs to one collection thread at a time; nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mysql.h>

#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

class qxEvent;
class qxMysql;
class Udo;
struct UdoLiveSeries;

// A query result as the value store reads it: column names and rows of optional texts.
class UdoResult {
public:
    virtual ~UdoResult() = default;
    virtual unsigned GetColumnCount() const = 0;
    virtual const char* GetColumnName(unsigned column) const = 0;
    // Moves to the next row (the first at the first call); 0 after the last.
    virtual int NextRow() = 0;
    // The current row's value: null for SQL NULL, else its bytes and length.
    virtual const char* GetValue(unsigned column, size_t* length) const = 0;
};

// A MySQL result set (owned, freed with the object).
class UdoMysqlResult : public UdoResult {
public:
    explicit UdoMysqlResult(MYSQL_RES* result);
    ~UdoMysqlResult() override;
    unsigned GetColumnCount() const override;
    const char* GetColumnName(unsigned column) const override;
    int NextRow() override;
    const char* GetValue(unsigned column, size_t* length) const override;

private:
    MYSQL_RES* m_result;
    MYSQL_FIELD* m_fields = nullptr;
    unsigned m_count = 0;
    MYSQL_ROW m_row = nullptr;
    unsigned long* m_lengths = nullptr;
};

// A result held in memory (a recorded result; tests and benchmarks).
class UdoRecordedResult : public UdoResult {
public:
    struct Cell {
        bool null = false;
        std::string text;
    };
    UdoRecordedResult(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows);
    unsigned GetColumnCount() const override { return static_cast<unsigned>(m_columns.size()); }
    const char* GetColumnName(unsigned column) const override;
    int NextRow() override;
    const char* GetValue(unsigned column, size_t* length) const override;
    // Back before the first row.
    void Rewind() { m_next = 0; }

private:
    std::vector<std::string> m_columns;
    std::vector<std::vector<Cell>> m_rows;
    size_t m_next = 0;
};

class PopulateUDO {
public:
    // The timestamp id of a collector that has not stored a collection yet.
    static constexpr int64_t kNoTimestamp = -200;

    // Copies the server's settings; the server name argument is not kept.
    PopulateUDO(const char* serverName, const ConnectionDetails& server);
    virtual ~PopulateUDO();
    PopulateUDO(const PopulateUDO&) = delete;
    PopulateUDO& operator=(const PopulateUDO&) = delete;

    // --- One collection (collect/populateudocollect.cpp) ---
    // Runs the object's query on the server (one read statement, in a read-only transaction of
    // a read-only session) and stores a timestamp row and the values in the server's udo.data
    // in one transaction, then purges when due. The stop event is tested between the steps.
    // 1 done (also when stopped early or the query gave no result set), 0 failed (logged).
    int Collect(const Udo& object, qxEvent* stop);
    // 1 while the object's query runs on the server.
    int IsQueryRunning() const { return m_queryRunning.load(); }
    // Ends the running query from a separate connection ("KILL <id>"). 1, or 0 (logged).
    int KillQuery();
    // The server's settings this collector was built from.
    const ConnectionDetails& GetServer() const { return m_server; }
    // Test hooks: the client's read time-out of the query in seconds (0: 300); the clock of
    // the timestamp rows (null: time()).
    static void SetQueryReadTimeoutForTest(int seconds);
    static void SetClockForTest(int64_t (*clock)());

    // --- One collection's inputs (set by the collection) ---
    // The collection's copy of the object (borrowed).
    void SetObject(const Udo* object) { m_object = object; }
    // The query's result (owned from here on; null: none).
    void SetResult(std::unique_ptr<UdoResult> result) { m_result = std::move(result); }
    // The handle on the server's udo.data (borrowed).
    void SetStore(qxSQLite* store) { m_store = store; }
    // The collection's timestamp id once its timestamp row is written (before FlushPending).
    void SetTimestampId(int64_t id) { m_timestampId = id; }
    int64_t GetTimestampId() const { return m_timestampId; }
    // server_uptime_diff of the collector's previous connected collection.
    void SetUptimeDifference(int32_t difference) { m_uptimeDifference = difference; }
    int32_t GetUptimeDifference() const { return m_uptimeDifference; }
    void GetServerName(qxString& out) const { out.SetAs(m_server.name); }

    // Walks the result and queues this collection's series and values. 1 when every row was
    // handled; 0 when the stop event was set or a key text could not be formed (nothing stays
    // queued); -1 when the object's series could not be read (logged "UpdateMetrics(): Invalid
    // metric id!") or there is no result, object or store.
    int UpdateMetrics(qxEvent* stop);
    // The current row's key text: "[value]" per key column in "keyColumns" order joined by ".",
    // a NULL value adding nothing. 1, or 0 on a stop or a key column the result lacks (logged).
    int FormKeyValue(std::string& key, qxEvent* stop);
    // Writes the queued statements with the current timestamp id, inside the caller's
    // transaction. 1, or 0 on a failure (logged) or a stop: the caller rolls back and calls
    // DiscardCollection. Nothing stays queued afterwards.
    int FlushPending(qxEvent* stop);
    // A collection that did not commit: the queued statements are dropped and the timestamp id
    // is again the one before the collection, so the next collection continues the series.
    void DiscardCollection();
    // Drops what is queued.
    void FreeBatchMaps();

    // What the last UpdateMetrics queued: new series, touched series, changed values.
    size_t GetQueuedNewSeries() const { return m_newSeries.size(); }
    size_t GetQueuedTouches() const { return m_touches.size(); }
    size_t GetQueuedChanges() const { return m_changed.size(); }

    // Test hook: the insert of new series fails (as a constraint failure of SQLite would).
    static void SetFailNewSeriesForTest(int fail);

private:
    struct NewSeries {
        std::string key;
        std::string column;
        std::string value;
        std::string diff;
    };
    struct Changed {
        int64_t id;
        std::string value;
        std::string diff;
    };
    int OpenStore(qxSQLite& store);
    int Connect(qxEvent* stop);
    int RunQuery(qxEvent* stop);
    int64_t GetUptime();
    int64_t GetStartTime();
    int AddTimestamp(qxEvent* stop);
    int LoadLastUptime();
    int Purge(qxEvent* stop);
    int DeleteOldRows(int64_t purgeId, qxEvent* stop);
    void EndCollection();
    int LoadLiveSeries(UdoLiveSeries& live);
    int ResolveKeyColumns();
    int64_t GetNextSeriesId();
    void Diff(const char* value, size_t length, const std::string& previous, std::string& out) const;

    ConnectionDetails m_server;
    const Udo* m_object = nullptr;
    std::unique_ptr<UdoResult> m_result;
    qxSQLite* m_store = nullptr;
    int32_t m_uptimeDifference = 0;
    int64_t m_timestampId = kNoTimestamp;
    // The timestamp id before the collection that queued the pending statements.
    int64_t m_timestampBefore = kNoTimestamp;

    std::vector<NewSeries> m_newSeries;
    std::vector<int64_t> m_touches;
    std::vector<Changed> m_changed;
    // The key columns' result indexes of the current collection (-1 not resolved).
    std::vector<int> m_keyIndexes;
    int m_keysResolved = 0;

    // The connection of the running collection; its lock guards the pointer against KillQuery.
    std::unique_ptr<qxMysql> m_mysql;
    std::mutex m_mysqlLock;
    std::atomic<int> m_queryRunning{0};
    std::atomic<int> m_busy{0};
    std::atomic<unsigned long> m_threadId{0};
    int m_connected = 0;
    int64_t m_uptime = -1;
    int64_t m_startTime = -1;
    int64_t m_previousUptime = 0;
    uint32_t m_collectionsSincePurge = 0;
    int m_firstOpen = 1;
};
