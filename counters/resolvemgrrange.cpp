// The history range reader: the values of every metric a history page's counters name, for
// every sample of its range, read with one statement per metric into the variable table before
// the per-sample evaluations read their leaves from there (see resolvemgr.h).
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "counters/resolvemgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "resolvemgr";
const char kReader[] = "GetMetricValuesForCounterInTimstampRange";
const char kAvailability[] = "GetMySQLAvailabilityForTimestampList";

// The availability statements.
const char kAvailabilityRange[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id, server_is_connected FROM timestamp_master AS a "
    "WHERE server_timestamp >= ? AND server_timestamp <= ?";
const char kAvailabilityList[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id, server_is_connected FROM timestamp_master AS a "
    "WHERE server_timestamp in (%s)";
// A profiler session: the rows the value statement of source 1 reads.
const char kAvailabilityGiven[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id, server_is_connected FROM timestamp_master AS a "
    "WHERE a.timestamp_id %s 1 AND server_timestamp > ? LIMIT ?";

// The value statements, one per case; "%s" takes the sample list or the first-sample comparison.
// The store's rule (timestamp ids and times rise together; a metric's value at a sample is its
// row with the greatest timestamp id not above the sample's) lets every statement reach
// snapshot_master through its (metric_id, timestamp_id) key and the samples through their time
// index: the sample's own id stands where "the greatest id not later than its time" would be
// looked up again for every row.
const char kValuesGiven[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id, (SELECT metric_diff FROM snapshot_master WHERE "
    "snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = a.timestamp_id AND a.timestamp_id > 1) AS "
    "value, server_is_connected FROM timestamp_master AS a WHERE a.timestamp_id %s 1 AND server_timestamp > ? "
    "LIMIT ?";
const char kDiffList[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id, (SELECT metric_diff FROM snapshot_master WHERE "
    "snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = a.timestamp_id) AS value, "
    "server_is_connected FROM timestamp_master AS a WHERE a.timestamp_id > 1 AND server_timestamp in (%s)";
// Every sample of the range, with its stored difference or none: the metric's condition belongs
// to the join, so that a sample without a stored difference is a row (read as "0").
const char kDiffRange[] =
    "SELECT timestamp_master.server_timestamp as time, timestamp_master.timestamp_id AS ts_id, "
    "server_is_connected, metric_id, metric_diff AS value FROM timestamp_master left join snapshot_master ON "
    "snapshot_master.timestamp_id = timestamp_master.timestamp_id AND snapshot_master.metric_id = ? WHERE "
    "server_timestamp >= ? AND server_timestamp <= ? AND timestamp_master.timestamp_id > 1";
const char kValuesList[] =
    "SELECT a.server_timestamp AS time, a.timestamp_id as ts_id,(SELECT metric_now FROM snapshot_master WHERE "
    "snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = (SELECT MAX(timestamp_id) FROM "
    "snapshot_master WHERE metric_id = ? AND timestamp_id <= a.timestamp_id)) as value, server_is_connected FROM "
    "timestamp_master AS a WHERE server_timestamp in (%s)";
// The value stored before the range, then every sample of the range with the value stored at it
// or none (the metric's condition in the join); in time order, so that the value before the
// range comes first.
const char kValuesRange[] =
    "SELECT a.server_timestamp AS time, b.timestamp_id as ts_id, b.metric_now as value, a.server_is_connected as "
    "server_is_connected FROM snapshot_master as b inner join timestamp_master as a on "
    "a.timestamp_id=b.timestamp_id WHERE b.metric_id = ? AND b.timestamp_id IN (SELECT MAX(timestamp_id) FROM "
    "snapshot_master WHERE metric_id = ? AND timestamp_id <= (SELECT timestamp_id FROM timestamp_master WHERE "
    "server_timestamp < ? ORDER BY server_timestamp DESC LIMIT 1)) UNION ALL SELECT a.server_timestamp AS time, a.timestamp_id AS ts_id, b.metric_now as "
    "value, a.server_is_connected FROM timestamp_master AS a LEFT JOIN snapshot_master AS b ON b.timestamp_id = "
    "a.timestamp_id AND b.metric_id = ? WHERE a.server_timestamp >= ? AND a.server_timestamp <= ? ORDER BY time";

bool IEquals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
bool IStartsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

// A whole decimal integer (an optional minus sign, then digits only).
bool ParseDecimal(const char* text, int64_t& out) {
    if (!text) return false;
    const char* digits = *text == '-' ? text + 1 : text;
    if (!*digits) return false;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (errno) return false;
    out = value;
    return true;
}

// Column positions of a value statement, by name (the statements order them differently).
struct Columns {
    int time = -1, id = -1, value = -1, connected = -1;
    explicit Columns(sqlite3_stmt* stmt) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const char* name = sqlite3_column_name(stmt, c);
            if (IEquals(name, "time")) time = c;
            else if (IEquals(name, "ts_id")) id = c;
            else if (IEquals(name, "value")) value = c;
            else if (IEquals(name, "server_is_connected")) connected = c;
        }
    }
};

void InsertValue(qxDictionary* table, int64_t sampleId, const char* value) {
    char key[24];
    snprintf(key, sizeof key, "%" PRId64, sampleId);
    table->Insert(key, new qxString(value));
}

}  // namespace

std::vector<std::string> ResolveMgr::GetRangeStatementsForTest() {
    std::vector<std::string> out;
    qxString text;
    for (const char* form : {kValuesGiven, kAvailabilityGiven}) {
        text.Sprintf(form, ">");
        out.push_back(text.GetText());
    }
    for (const char* form : {kDiffList, kValuesList, kAvailabilityList}) {
        text.Sprintf(form, "1, 2");
        out.push_back(text.GetText());
    }
    for (const char* form : {kDiffRange, kValuesRange, kAvailabilityRange}) out.push_back(form);
    return out;
}

int ResolveMgr::ToStoredMetricName(std::string& name) {
    static const char kPlural[] = "Qorval.MySQL.GlobalVariables";
    const size_t length = sizeof kPlural - 1;
    int changed = 0;
    for (size_t at = 0; at + length <= name.size();) {
        if (strncasecmp(name.c_str() + at, kPlural, length) == 0) {
            name.replace(at, length, "Qorval.MySQL.GlobalVariable");
            at += length - 1;
            changed = 1;
        } else {
            ++at;
        }
    }
    return changed;
}

bool ResolveMgr::GetMySQLAvailabilityForTimestampList(qxDictionary* table, const char* sql, int kind,
                                                      const int64_t* binds, int bindCount) {
    qxSQLite* store = Store(kind);
    if (!table || !store) return false;
    sqlite3* handle = store->GetHandle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s: Failed to prepare -- %s %s", kAvailability,
                   store->GetDBPath(), sqlite3_errmsg(handle));
        return false;
    }
    for (int i = 0; i < bindCount; ++i) sqlite3_bind_int64(stmt, i + 1, binds[i]);
    int rc;
    char value[24];
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        snprintf(value, sizeof value, "%d", sqlite3_column_int(stmt, 2));
        InsertValue(table, sqlite3_column_int64(stmt, 1), value);
    }
    if (rc != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s: Failed to Step -- %s %s", kAvailability,
                   store->GetDBPath(), sqlite3_errmsg(handle));
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_finalize(stmt);
    return true;
}

int ResolveMgr::GetMetricValuesForCounterInTimstampRange(qxDictionary* variables, int kind, int rowLimit,
                                                         qxEvent* stop, const qxDictionary* sampleTimes,
                                                         int includeFirst) {
    if (!variables || (kind != 0 && kind != 1)) return 0;
    qxSQLite* store = Store(kind);
    if (!store) return 0;
    const int given = m_source == kResolveSourceGiven;
    const int64_t start = RangeStart(), end = RangeEnd();

    // The sample list: every key a decimal integer, the list text made of the parsed numbers.
    std::string list;
    if (sampleTimes && !given) {
        for (qxDictionaryIterator it(*sampleTimes); !it.IsEnd(); it.Next()) {
            int64_t time = 0;
            if (!ParseDecimal(it.GetKey()->GetText(), time)) {
                qxString shown(it.GetKey()->GetText());
                qxLogError(kSource, __LINE__, -1, m_serverName.GetText(),
                           "%s: The sample time '%s' is not a decimal integer; nothing is read", kReader,
                           shown.GetText());
                return 0;
            }
            if (!list.empty()) list += ", ";
            list += std::to_string(time);
        }
    }
    const int listed = sampleTimes && !given;

    // The availability statement and its binds.
    qxString availability;
    std::vector<int64_t> availabilityBinds;
    const int64_t limit = rowLimit > 0 ? rowLimit : -1;
    if (given) {
        availability.Sprintf(kAvailabilityGiven, includeFirst ? ">=" : ">");
        availabilityBinds = {m_atTime, limit};
    } else if (listed) {
        availability.Sprintf(kAvailabilityList, list.c_str());
    } else {
        availability.SetAs(kAvailabilityRange);
        availabilityBinds = {start, end};
    }

    // The value statement, one text for every metric of the call.
    enum { kGiven, kDiffListed, kDiff, kValuesListed, kValues } form;
    qxString sql;
    if (given) {
        form = kGiven;
        sql.Sprintf(kValuesGiven, includeFirst ? ">=" : ">");
    } else if (m_diffFlag && listed) {
        form = kDiffListed;
        sql.Sprintf(kDiffList, list.c_str());
    } else if (m_diffFlag) {
        form = kDiff;
        sql.SetAs(kDiffRange);
    } else if (listed) {
        form = kValuesListed;
        sql.Sprintf(kValuesList, list.c_str());
    } else {
        form = kValues;
        sql.SetAs(kValuesRange);
    }
    // A setting has no meaningful difference: where the others read differences per sample, a
    // GlobalVariables metric reads its value at each sample (the forms without differences).
    qxString settingSql;
    if (form == kDiff) settingSql.SetAs(kValuesRange);
    if (form == kDiffListed) settingSql.Sprintf(kValuesList, list.c_str());

    // The names the scripts use under "GlobalVariables" are stored singular: the entries take
    // the stored names first (their tables moved along).
    std::vector<std::pair<std::string, std::string>> renames;
    for (qxDictionaryIterator it(*variables); !it.IsEnd(); it.Next()) {
        std::string name(it.GetKey()->GetText());
        if (ToStoredMetricName(name)) renames.emplace_back(it.GetKey()->GetText(), name);
    }
    for (const auto& rename : renames) {
        auto* from = static_cast<qxDictionary*>(variables->Find(rename.first.c_str()));
        auto* to = static_cast<qxDictionary*>(variables->Find(rename.second.c_str()));
        if (!to) {
            to = new qxDictionary(0, qxDictionary::DeleteEntry);
            variables->Insert(rename.second.c_str(), to);
        }
        if (from)
            for (qxDictionaryIterator it(*from); !it.IsEnd(); it.Next())
                to->Insert(it.GetKey()->GetText(), new qxString(static_cast<qxString*>(it.GetValue())->GetText()));
        variables->Remove(rename.first.c_str());
    }

    sqlite3* handle = store->GetHandle();
    sqlite3_stmt* kept[2] = {nullptr, nullptr};  // the call's statement, the settings' statement
    qxString carried;
    for (qxDictionaryIterator it(*variables); !it.IsEnd(); it.Next()) {
        if (IsSet(stop)) break;
        const char* name = it.GetKey()->GetText();
        auto* table = static_cast<qxDictionary*>(it.GetValue());
        if (!table) continue;
        if (IEquals(name, "Qorval.MySQL.Custom.Available") || IEquals(name, "Qorval.System.Custom.Available")) {
            GetMySQLAvailabilityForTimestampList(table, availability.GetText(), kind, availabilityBinds.data(),
                                                 static_cast<int>(availabilityBinds.size()));
            continue;
        }
        const int64_t id = GetMetricId(name, kind);
        if (id < 0) continue;
        const int asSetting = settingSql.GetLength() && IStartsWith(name, "Qorval.MySQL.GlobalVariable.") ? 1 : 0;
        const auto nameForm = asSetting ? (form == kDiff ? kValues : kValuesListed) : form;
        sqlite3_stmt*& stmt = kept[asSetting];
        // Without a list or differences the value before the range starts the series, and a sample
        // without a stored change carries the last value.
        const int carry = nameForm == kValues;
        const bool cloud = IStartsWith(name, "Qorval.System.Aws") || IStartsWith(name, "Qorval.System.Gcs") ||
                           IStartsWith(name, "Qorval.System.SkySQL");
        if (!stmt && sqlite3_prepare_v2(handle, asSetting ? settingSql.GetText() : sql.GetText(), -1, &stmt,
                                        nullptr) != SQLITE_OK) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s: Failed to prepare -- %s %s", kReader,
                       store->GetDBPath(), sqlite3_errmsg(handle));
            stmt = nullptr;
            break;
        }
        switch (nameForm) {
            case kGiven:
                sqlite3_bind_int64(stmt, 1, id);
                sqlite3_bind_int64(stmt, 2, m_atTime);
                sqlite3_bind_int64(stmt, 3, limit);
                break;
            case kDiffListed: sqlite3_bind_int64(stmt, 1, id); break;
            case kDiff:
                sqlite3_bind_int64(stmt, 1, id);
                sqlite3_bind_int64(stmt, 2, start);
                sqlite3_bind_int64(stmt, 3, end);
                break;
            case kValuesListed:
                sqlite3_bind_int64(stmt, 1, id);
                sqlite3_bind_int64(stmt, 2, id);
                break;
            case kValues: {
                const int64_t binds[] = {id, id, start, id, start, end};
                for (int i = 0; i < 6; ++i) sqlite3_bind_int64(stmt, i + 1, binds[i]);
                break;
            }
        }
        const Columns columns(stmt);
        carried.Clear();
        int first = 1;
        int failed = 0, stopped = 0;
        while (true) {
            if (IsSet(stop)) {
                stopped = 1;
                break;
            }
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s: Failed to Step -- %s %s", kReader,
                           store->GetDBPath(), sqlite3_errmsg(handle));
                failed = 1;
                break;
            }
            const unsigned char* value = sqlite3_column_text(stmt, columns.value);
            if (first && carry && sqlite3_column_int64(stmt, columns.time) < start) {
                // The value stored before the range.
                first = 0;
                if (value) carried.SetAs(reinterpret_cast<const char*>(value));
                continue;
            }
            first = 0;
            const char* text;
            if (sqlite3_column_int(stmt, columns.connected) == 0 && !cloud) {
                text = "(n/a)";
            } else if (value) {
                text = reinterpret_cast<const char*>(value);
                if (carry) carried.SetAs(text);
            } else if (carry && carried.GetLength()) {
                text = carried.GetText();
            } else {
                text = "0";
            }
            InsertValue(table, sqlite3_column_int64(stmt, columns.id), text);
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (failed || stopped) break;
    }
    for (sqlite3_stmt* stmt : kept)
        if (stmt) sqlite3_finalize(stmt);
    return 0;
}
