// PopulateUDO: the custom-object value store.
#include "collect/populateudo.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "collect/udo.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "populateudo";
const char kNullValue[] = "(NULL)";

// Process-wide switch that FlushPending reads for each new series row; while it is nonzero the
// row's timestamp id is bound as NULL. It is atomic because nothing here ties the setter and the
// collecting thread to a common lock.
std::atomic<int> s_failNewSeries{0};

// Polls without blocking, so it can be tested per row and per value. A null event means the work
// can't be stopped.
bool Stopped(qxEvent* stop) { return stop && stop->Wait(0); }

// Equal bytes ignoring ASCII letter case.
bool EqualNoCase(const char* a, size_t aLength, const std::string& b) {
    if (aLength != b.size()) return false;
    for (size_t i = 0; i < aLength; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The identity of a series within one object: key text and column, length-prefixed.
std::string SeriesIdentity(const std::string& key, const char* column) {
    // The length prefix keeps different pairs apart: key "a" with column "bc" gives "1:abc", while
    // key "ab" with column "c" gives "2:abc". Plain concatenation would make both "abc".
    std::string identity = std::to_string(key.size());
    identity += ':';
    identity += key;
    identity += column;
    return identity;
}

// The signed 64-bit decimal at the start of a text (blanks, sign, digits), as atoll reads it.
int64_t LeadingInt64(const char* text, size_t length) {
    // The copy supplies the terminating NUL that strtoll needs, since the value comes with a
    // length. Text without a leading number yields 0, and a number beyond 64 bits is clamped to
    // the nearest limit.
    std::string copy(text, length);
    return strtoll(copy.c_str(), nullptr, 10);
}

}  // namespace

// The series the previous collection of this collector left: identity -> id and newest value,
// and the key texts some series of which moved past the previous collection.
struct UdoLiveSeries {
    struct Entry {
        int64_t id;
        std::string last;
    };
    // Holds only series whose timestamp id equals the previous collection's. The entry's last
    // value may date from an older collection, because unchanged values are not stored again.
    std::unordered_map<std::string, Entry> series;
    std::unordered_set<std::string> keysAhead;
};

// ---------------------------------------------------------------------------------------------
// Results

UdoMysqlResult::UdoMysqlResult(MYSQL_RES* result) : m_result(result) {
    // The object takes over the result and frees it in its destructor. The field array belongs to
    // that result, so column names stay valid only as long as this object lives.
    if (m_result) {
        m_count = mysql_num_fields(m_result);
        m_fields = mysql_fetch_fields(m_result);
    }
}

UdoMysqlResult::~UdoMysqlResult() {
    if (m_result) mysql_free_result(m_result);
}

unsigned UdoMysqlResult::GetColumnCount() const { return m_count; }

const char* UdoMysqlResult::GetColumnName(unsigned column) const {
    return column < m_count && m_fields[column].name ? m_fields[column].name : "";
}

int UdoMysqlResult::NextRow() {
    if (!m_result) return 0;
    m_row = mysql_fetch_row(m_result);
    // The lengths belong to the row just fetched and must be read again after each fetch. They let
    // GetValue return values that contain NUL bytes in full.
    m_lengths = m_row ? mysql_fetch_lengths(m_result) : nullptr;
    return m_row != nullptr;
}

const char* UdoMysqlResult::GetValue(unsigned column, size_t* length) const {
    // A null return covers three cases alike: no current row, a column out of range, and SQL NULL.
    // The length is left untouched then, so callers must test the pointer first.
    if (!m_row || column >= m_count || !m_row[column]) return nullptr;
    *length = m_lengths ? m_lengths[column] : strlen(m_row[column]);
    return m_row[column];
}

UdoRecordedResult::UdoRecordedResult(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
    : m_columns(std::move(columns)), m_rows(std::move(rows)) {}

const char* UdoRecordedResult::GetColumnName(unsigned column) const {
    return column < m_columns.size() ? m_columns[column].c_str() : "";
}

int UdoRecordedResult::NextRow() {
    // m_next is one past the current row. With two rows it goes 1, 2, then 3 at the end; 3 exceeds
    // the row count, so GetValue returns null instead of repeating the last row.
    if (m_next >= m_rows.size()) {
        m_next = m_rows.size() + 1;
        return 0;
    }
    ++m_next;
    return 1;
}

const char* UdoRecordedResult::GetValue(unsigned column, size_t* length) const {
    if (m_next == 0 || m_next > m_rows.size()) return nullptr;
    const std::vector<Cell>& row = m_rows[m_next - 1];
    if (column >= row.size() || row[column].null) return nullptr;
    *length = row[column].text.size();
    return row[column].text.data();
}

// ---------------------------------------------------------------------------------------------
// PopulateUDO

PopulateUDO::PopulateUDO(const char* /*serverName*/, const ConnectionDetails& server) {
    ConfigMgr::ReplaceConnectionDetails(m_server, server, 0);
}

PopulateUDO::~PopulateUDO() = default;

void PopulateUDO::SetFailNewSeriesForTest(int fail) { s_failNewSeries.store(fail); }

void PopulateUDO::FreeBatchMaps() {
    // The three lists describe one collection and are cleared together, so that a flush can't mix
    // entries of two collections.
    m_newSeries.clear();
    m_touches.clear();
    m_changed.clear();
}

void PopulateUDO::DiscardCollection() {
    FreeBatchMaps();
    // Goes back to the id that UpdateMetrics saved on entry. The next collection then compares
    // against the last one kept, not against the id of the discarded one.
    m_timestampId = m_timestampBefore;
}

int PopulateUDO::ResolveKeyColumns() {
    m_keyIndexes.clear();
    qxString keyColumns;
    m_object->GetProperty("keyColumns", keyColumns);
    // The indexes are gathered in the order of the keyColumns property, not of the result's
    // columns, so reordering that property changes the key texts and with them the series
    // identities.
    int missing = Udo::ForEachPiece(keyColumns.GetText(), [this](const char* piece, int length) {
        while (length > 0 && isspace(static_cast<unsigned char>(*piece))) ++piece, --length;
        while (length > 0 && isspace(static_cast<unsigned char>(piece[length - 1]))) --length;
        for (unsigned c = 0; c < m_result->GetColumnCount(); ++c) {
            const char* name = m_result->GetColumnName(c);
            // The length test comes first because strncasecmp compares only the piece's length:
            // without it the piece "id" would also match a column "id_type".
            if (strlen(name) == static_cast<size_t>(length) && strncasecmp(name, piece, length) == 0) {
                m_keyIndexes.push_back(static_cast<int>(c));
                return 0;
            }
        }
        return 1;
    });
    if (missing) {
        qxString name;
        m_object->GetName(name);
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "FormKeyValue: Invalid key columns specified -- UDO: %s",
                   name.GetText());
        return 0;
    }
    m_keysResolved = 1;
    return 1;
}

int PopulateUDO::FormKeyValue(std::string& key, qxEvent* stop) {
    key.clear();
    if (Stopped(stop)) return 0;
    // Resolved on the first row and reused for the rest of the result. A failure returns 0 just
    // like a stop, and UpdateMetrics passes that 0 on.
    if (!m_keysResolved && !ResolveKeyColumns()) return 0;
    for (int index : m_keyIndexes) {
        size_t length = 0;
        const char* value = m_result->GetValue(static_cast<unsigned>(index), &length);
        // A NULL key column adds nothing, not even brackets. Values "db1" and "root" give
        // "[db1].[root]"; with the second one NULL the key is "[db1]", whereas an empty string
        // would give "[db1].[]".
        if (!value) continue;
        if (!key.empty()) key += '.';
        key += '[';
        key.append(value, length);
        key += ']';
    }
    return 1;
}

// One read of the object's series that the previous collection touched, with each one's newest
// value, and of the keys whose series another collection has moved on since.
int PopulateUDO::LoadLiveSeries(UdoLiveSeries& live) {
    // ?2 is the previous collection's timestamp id. Rows equal to it are the live series; greater
    // ones only mark their key as ahead, so the CASE spares them the lookup of the newest value.
    // Series with a smaller id have dropped out and are not returned.
    static const char kSql[] =
        "SELECT c.[id], c.[key_column_value], c.[column], c.[timestamp_id], "
        "CASE WHEN c.[timestamp_id] = ?2 THEN (SELECT s.[metric_now] FROM [snapshot_master] s "
        "WHERE s.[metric_id] = c.[id] ORDER BY s.[timestamp_id] DESC LIMIT 1) END "
        "FROM [column_master] c WHERE c.[udo_id] = ?1 AND c.[timestamp_id] >= ?2";
    sqlite3_stmt* stmt = nullptr;
    if (!m_store->Prepare(&stmt, kSql)) return 0;
    m_store->BindInt(&stmt, 1, m_object->GetId());
    m_store->BindInt64(&stmt, 2, m_timestampId);
    while (m_store->Step(&stmt, 1) && m_store->GetLastResult() == SQLITE_ROW) {
        const char* key = m_store->GetText(&stmt, 1);
        std::string keyText(key ? key : "", key ? static_cast<size_t>(m_store->GetBytes(&stmt, 1)) : 0);
        if (m_store->GetInt64(&stmt, 3) != m_timestampId) {
            // One series that moved on is enough to mark the whole key. UpdateMetrics then starts
            // new series for all value columns of that key, even for those still at the previous
            // id.
            live.keysAhead.insert(keyText);
            continue;
        }
        const char* column = m_store->GetText(&stmt, 2);
        const char* last = m_store->GetText(&stmt, 4);
        UdoLiveSeries::Entry entry{m_store->GetInt64(&stmt, 0),
                                   std::string(last ? last : "", last ? static_cast<size_t>(m_store->GetBytes(&stmt, 4)) : 0)};
        live.series.emplace(SeriesIdentity(keyText, column ? column : ""), std::move(entry));
    }
    // The loop also ends on an error, so only SQLITE_DONE proves that the list is complete. A
    // partial list would make existing series look new.
    int ok = m_store->GetLastResult() == SQLITE_DONE;
    m_store->Finalize(&stmt);
    return ok;
}

void PopulateUDO::Diff(const char* value, size_t length, const std::string& previous, std::string& out) const {
    out = "0";
    // The difference stays "0" for text, for values starting with a sign or a blank, and when the
    // uptime difference isn't positive.
    if (length == 0 || !isdigit(static_cast<unsigned char>(value[0])) || m_uptimeDifference <= 0) return;
    // Computed in 128 bits because two signed 64-bit values can lie further apart than int64_t can
    // hold; the magnitude still fits uint64_t. "150" after "120" gives "30", "20" after "120"
    // gives "100", and "12.9" after "10.2" gives "2", since only the leading integer counts.
    __int128 difference = static_cast<__int128>(LeadingInt64(value, length)) -
                          static_cast<__int128>(LeadingInt64(previous.data(), previous.size()));
    if (difference < 0) difference = -difference;
    char text[48];
    snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(difference));
    out = text;
}

// Sorts the result into new series, touches and changed values in memory; nothing is written until
// FlushPending. On entry m_timestampId must still be the previous collection's id, while
// FlushPending writes under the id it holds by then. Returns 1 when done, 0 when stopped or when
// the key columns don't resolve, and -1 when an input is missing or the live series can't be read.
int PopulateUDO::UpdateMetrics(qxEvent* stop) {
    FreeBatchMaps();
    m_timestampBefore = m_timestampId;
    // The column indexes belong to one result, so they must be resolved again for each collection.
    m_keysResolved = 0;
    if (!m_result || !m_object || !m_store) return -1;

    const unsigned columns = m_result->GetColumnCount();
    // When the result has as many columns as the object has key columns, all of them are stored as
    // values too; otherwise no value column would be left.
    const bool allKeys = static_cast<int>(columns) == m_object->GetKeyColumnCount();
    std::vector<unsigned> valueColumns;
    for (unsigned c = 0; c < columns; ++c)
        if (allKeys || !m_object->IsKeyColumn(m_result->GetColumnName(c))) valueColumns.push_back(c);

    UdoLiveSeries live;
    // Without a previous collection the live map stays empty, and every series of the result
    // becomes a new one.
    if (m_timestampId != kNoTimestamp && !LoadLiveSeries(live)) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "UpdateMetrics(): Invalid metric id!");
        return -1;
    }

    std::unordered_set<std::string> seen;
    std::string key, identity, diff;
    const std::string empty;
    int duplicateLogged = 0;
    while (m_result->NextRow()) {
        if (Stopped(stop) || !FormKeyValue(key, stop)) {
            FreeBatchMaps();
            return 0;
        }
        const bool keyAhead = live.keysAhead.count(key) != 0;
        for (unsigned c : valueColumns) {
            if (Stopped(stop)) {
                FreeBatchMaps();
                return 0;
            }
            const char* column = m_result->GetColumnName(c);
            identity = SeriesIdentity(key, column);
            // Without this check, rows sharing a key would queue the same series twice under one
            // timestamp. The error is logged once per collection, however many rows repeat.
            if (!seen.insert(identity).second) {
                // Several rows with one key text: the first row's value is the series' value.
                if (!duplicateLogged) {
                    qxString name;
                    m_object->GetName(name);
                    qxLogError(kSource, __LINE__, -1, m_server.name.GetText(),
                               "UpdateMetrics(): several rows with the key %s -- UDO: %s; the first row is stored",
                               key.c_str(), name.GetText());
                    duplicateLogged = 1;
                }
                continue;
            }
            size_t length = 0;
            const char* value = m_result->GetValue(c, &length);
            // NULL and the empty string are both stored as "(NULL)", so a change from one to the
            // other does not count as a change.
            if (!value || length == 0) {
                value = kNullValue;
                length = sizeof kNullValue - 1;
            }
            auto found = keyAhead ? live.series.end() : live.series.find(identity);
            if (found == live.series.end()) {
                // With an empty previous text the difference is taken from 0, so a first value
                // "150" gets "150" if the uptime difference is positive.
                Diff(value, length, empty, diff);
                m_newSeries.push_back(NewSeries{key, column, std::string(value, length), diff});
                continue;
            }
            // The touch is queued even when the value is unchanged. It carries the series to the
            // new timestamp id; without it the next LoadLiveSeries would miss the series and a
            // duplicate would be started.
            m_touches.push_back(found->second.id);
            // The comparison ignores ASCII case, so "ON" followed by "on" stores no new value.
            if (EqualNoCase(value, length, found->second.last)) continue;
            Diff(value, length, found->second.last, diff);
            m_changed.push_back(Changed{found->second.id, std::string(value, length), diff});
        }
    }
    return 1;
}

int64_t PopulateUDO::GetNextSeriesId() {
    sqlite3_stmt* stmt = nullptr;
    // Stays -1 when the query fails, which FlushPending rejects by requiring a positive first id.
    int64_t next = -1;
    if (m_store->Prepare(&stmt, "SELECT MAX([id]) AS [id] FROM [column_master]") && m_store->Step(&stmt, 1) &&
        m_store->GetLastResult() == SQLITE_ROW)
        next = m_store->GetInt64(&stmt, 0) + 1;
    m_store->Finalize(&stmt);
    return next;
}

// Writes new series, their first values, touches and then changed values, stopping at the first
// failure or stop. It neither begins nor rolls back a transaction, so undoing rows already written
// is up to the caller. The batches are emptied on every path, but m_timestampId is not restored;
// DiscardCollection does that.
int PopulateUDO::FlushPending(qxEvent* stop) {
    struct Statements {
        qxSQLite* db;
        sqlite3_stmt* series = nullptr;
        sqlite3_stmt* value = nullptr;
        sqlite3_stmt* touch = nullptr;
        // Finalizes the statements on every return, including those never prepared, whose handles
        // are still null.
        ~Statements() {
            db->Finalize(&series);
            db->Finalize(&value);
            db->Finalize(&touch);
        }
    };
    if (!m_store || !m_object || Stopped(stop)) {
        FreeBatchMaps();
        return 0;
    }
    const char* server = m_server.name.GetText();
    const int udoId = m_object->GetId();
    Statements s{m_store};
    // OR IGNORE skips a row that would violate a uniqueness constraint, and the step still counts
    // as a success.
    int ok = m_store->Prepare(&s.value,
                              "INSERT OR IGNORE INTO [snapshot_master] ([timestamp_id], [metric_id], [metric_now], "
                              "[metric_diff]) VALUES (?, ?, ?, ?)");
    auto insertValue = [&](int64_t id, const std::string& value, const std::string& diff) {
        m_store->BindInt64(&s.value, 1, m_timestampId);
        m_store->BindInt64(&s.value, 2, id);
        m_store->BindText(&s.value, 3, value.data(), static_cast<int>(value.size()));
        m_store->BindText(&s.value, 4, diff.data(), static_cast<int>(diff.size()));
        // The step's result is kept before the reset, which SQLite requires before the statement
        // can be bound again.
        int stepped = m_store->Step(&s.value, 1);
        m_store->Reset(&s.value);
        return stepped;
    };

    if (ok && !m_newSeries.empty()) {
        // Ids are handed out consecutively from one read of the maximum: with first 41, entries 0
        // and 1 get 41 and 42. The value loop below derives the same ids from the same positions,
        // so m_newSeries must not change in between, nor may another writer add series.
        const int64_t first = GetNextSeriesId();
        ok = first > 0 &&
             m_store->Prepare(&s.series,
                              "INSERT INTO [column_master] ([id], [timestamp_id], [udo_id], [key_column_value], [column]) "
                              "VALUES (?, ?, ?, ?, ?)");
        for (size_t i = 0; ok && i < m_newSeries.size(); ++i) {
            const NewSeries& n = m_newSeries[i];
            m_store->BindInt64(&s.series, 1, first + static_cast<int64_t>(i));
            if (s_failNewSeries.load())
                m_store->BindNull(&s.series, 2);
            else
                m_store->BindInt64(&s.series, 2, m_timestampId);
            m_store->BindInt(&s.series, 3, udoId);
            m_store->BindText(&s.series, 4, n.key.data(), static_cast<int>(n.key.size()));
            m_store->BindText(&s.series, 5, n.column.data(), static_cast<int>(n.column.size()));
            ok = m_store->Step(&s.series, 1) && !Stopped(stop);
            m_store->Reset(&s.series);
        }
        for (size_t i = 0; ok && i < m_newSeries.size(); ++i)
            ok = insertValue(first + static_cast<int64_t>(i), m_newSeries[i].value, m_newSeries[i].diff) && !Stopped(stop);
    }
    if (ok && !m_touches.empty()) {
        ok = m_store->Prepare(&s.touch, "UPDATE [column_master] SET [timestamp_id] = ? WHERE [id] = ?");
        for (size_t i = 0; ok && i < m_touches.size(); ++i) {
            m_store->BindInt64(&s.touch, 1, m_timestampId);
            m_store->BindInt64(&s.touch, 2, m_touches[i]);
            ok = m_store->Step(&s.touch, 1) && !Stopped(stop);
            m_store->Reset(&s.touch);
        }
    }
    for (size_t i = 0; ok && i < m_changed.size(); ++i)
        ok = insertValue(m_changed[i].id, m_changed[i].value, m_changed[i].diff) && !Stopped(stop);

    if (!ok && !Stopped(stop))
        qxLogError(kSource, __LINE__, -1, server, "FlushPending: %s", m_store->GetText());
    FreeBatchMaps();
    // A stop signalled after the last write still returns 0, so 1 means that everything was
    // written and no stop was pending.
    return ok && !Stopped(stop);
}
