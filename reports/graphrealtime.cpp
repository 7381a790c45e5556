// Graph: the realtime chart points of profiler sessions. For every sample of a session the JSON of
// each of the four realtime counters (ids 1, 2, 3 and 5) is computed once and kept in the session
// file's chart_data; a chart drawn again reads them back.
#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "reports/graph.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"

namespace {

// Serves realtime chart points from a profiler session's own SQLite file and fills that file's
// chart_data with them. A chart request picks its samples, takes stored texts where they exist,
// evaluates the rest from one prefetched metric table and stores the new points for the next
// request. The recording's step does the same for the newest sample alone, and a third entry point
// only counts samples. The entry points share the session's numbered events: 1 must be set before
// a recording session is read, 3 abandons the work, and 5 is cleared once the file is open and set
// again on the way out, so a new return after that point must set it too.
const char kSource[] = "graph";
constexpr int kRealtimeIds[4] = {1, 2, 3, 5};

// Maps a counter id to its place in ChartPoint::series: id 5 gives slot 3, and id 4 gives -1
// because it is not in kRealtimeIds. Callers test for -1 before they index with the result.
int SeriesSlot(int counterId) {
    for (int i = 0; i < 4; ++i)
        if (kRealtimeIds[i] == counterId) return i;
    return -1;
}

// One sample's four series texts, by slot of kRealtimeIds.
struct ChartPoint {
    // A slot stays empty when the evaluation produced no counter with that id; the readers below
    // treat an empty text as no point.
    std::string series[4];
};

// Sets an event of the session, when there is a registry.
void SetEvent(const ConnectionDetails& server, const char* session, int kind, int flag) {
    if (server.rtSessions) server.rtSessions->SetSessionEvent(session, kind, flag);
}

// Polls with a zero timeout, so a running chart can ask between samples without being held up. The
// reference keeps the session record alive during the poll; without a registry or a matching
// session the answer is 0, the same as an event that is not set.
int EventSet(const ConnectionDetails& server, const char* session, int kind) {
    RealTimeSessionRef held = server.rtSessions ? server.rtSessions->FindSession(session) : nullptr;
    return held && held->events[kind].Wait(0);
}

// The stored points of one counter between two sample times (both included), by sample time.
bool ReadChartData(qxSQLite& db, int64_t from, int64_t to, int counterId, std::map<int64_t, std::string>& out) {
    // Finalize runs on each path out of here, including a failed prepare or bind, which is why the
    // steps are chained through ok rather than returned from early.
    sqlite3_stmt* stmt = nullptr;
    bool ok = db.Prepare(&stmt, "SELECT timestamp, value FROM chart_data WHERE timestamp >= ? AND timestamp <= ? "
                                "AND counterid = ?") &&
              db.BindInt64(&stmt, 1, from) == SQLITE_OK && db.BindInt64(&stmt, 2, to) == SQLITE_OK &&
              db.BindInt(&stmt, 3, counterId) == SQLITE_OK;
    // The loop ends in two ways: on the last row, with ok still true, or on a failed step, with ok
    // false. In the second case out may already hold some rows, so the caller must look at the
    // result before it trusts the map.
    while (ok && (ok = db.Step(&stmt, 0)) && db.GetLastResult() == SQLITE_ROW) {
        const char* value = db.GetText(&stmt, 1);
        // A NULL value is kept as an empty text, since a std::string cannot be built from a null
        // pointer. The caller evaluates such a point again.
        out[db.GetInt64(&stmt, 0)] = value ? value : "";
    }
    db.Finalize(&stmt);
    return ok;
}

// Runs one statement on db; failures logged.
bool HandleTransaction(qxSQLite& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "HandleTransaction: Unable to prepare SQLite statement %s-- %s",
                   sql, db.GetErrorText());
        return false;
    }
    bool ok = db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, db.GetServerName(),
                   "HandleTransaction: Unable to execute SQLite statement %s -- %s", sql, db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

// Stores the points in one immediate transaction; points written before a failure stay.
bool StoreChartData(const char* path, const char* serverName, const std::map<int64_t, ChartPoint>& points) {
    // With nothing new to keep, the file is not opened a second time and no write lock is taken.
    // This is the usual case for a chart that is drawn again.
    if (points.empty()) return true;
    qxSQLiteDB file;
    if (!OpenSQLiteDB(path, file, g_MainLog, 0, nullptr, serverName, 0)) return false;
    qxSQLite db(file, serverName);
    if (!HandleTransaction(db, "BEGIN IMMEDIATE TRANSACTION")) return false;
    sqlite3_stmt* stmt = nullptr;
    // OR IGNORE lets a row that conflicts with one already stored be skipped without failing the
    // batch, for instance when the recording's step and a chart request evaluated the same sample.
    bool ok = db.Prepare(&stmt, "INSERT OR IGNORE INTO [chart_data] (timestamp, counterid, value) VALUES(?, ?, ?)");
    for (auto it = points.begin(); ok && it != points.end(); ++it) {
        // Each sample writes four rows, one per realtime counter, although a chart asks for one
        // counter. The charts of the other three then find their points stored.
        for (int slot = 0; ok && slot < 4; ++slot) {
            ok = db.BindInt64(&stmt, 1, it->first) == SQLITE_OK && db.BindInt(&stmt, 2, kRealtimeIds[slot]) == SQLITE_OK &&
                 db.BindText(&stmt, 3, it->second.series[slot].c_str()) == SQLITE_OK && db.Step(&stmt, 0);
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come before the next slot.
            db.Reset(&stmt);
        }
    }
    // The error text is read before the finalize and the END below, because later calls on the
    // connection replace it.
    if (!ok) qxLogError(kSource, __LINE__, -1, serverName, "StoreChartData: %s -- %s", path, db.GetErrorText());
    db.Finalize(&stmt);
    // When the commit fails the transaction would stay open, so it is rolled back explicitly.
    if (!HandleTransaction(db, "END TRANSACTION")) HandleTransaction(db, "ROLLBACK TRANSACTION");
    return ok;
}

// The number of the session's samples after a time (and within start..end when either is set),
// capped at size when it is non-zero.
int64_t CountSessionSamples(qxSQLite& db, int64_t after, int64_t start, int64_t end, int size) {
    sqlite3_stmt* stmt = nullptr;
    // One bound is enough to make the query ranged. A start of 0 then admits the times from 0 on,
    // and an end of 0 is bound as INT64_MAX, which means no upper limit. Both forms leave out the
    // row with timestamp_id 1.
    const bool ranged = start || end;
    bool ok = db.Prepare(&stmt, ranged ? "SELECT COUNT(*) FROM timestamp_master WHERE server_timestamp > ? AND "
                                         "timestamp_id > 1 AND server_timestamp >= ? AND server_timestamp <= ?"
                                       : "SELECT COUNT(*) FROM timestamp_master WHERE server_timestamp > ? AND "
                                         "timestamp_id > 1") &&
              db.BindInt64(&stmt, 1, after) == SQLITE_OK &&
              (!ranged || (db.BindInt64(&stmt, 2, start) == SQLITE_OK &&
                           db.BindInt64(&stmt, 3, end ? end : INT64_MAX) == SQLITE_OK));
    int64_t count = 0;
    if (ok && (ok = db.Step(&stmt, 0)) && db.GetLastResult() == SQLITE_ROW) count = db.GetInt64(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "GetSamplingCountDetails: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    db.Finalize(&stmt);
    // With 500 matching samples a size of 100 gives 100, while a size of 0 leaves 500. After a
    // failed query the count is still 0, so callers cannot tell a failure from an empty session.
    if (size > 0 && count > size) count = size;
    return count;
}

// Rows from mark: backward the times below it (newest first), forward those above (oldest
// first), or, in range mode or without mark and size, the times from mark up to rangeEnd; at most
// size rows. The count; start and end follow the rows read.
int GetSessionSampleRange(qxSQLite& db, int64_t& start, int64_t& end, int64_t mark, int size, int backward,
                          int rangeMode, int64_t rangeEnd) {
    sqlite3_stmt* stmt = nullptr;
    const char* sql;
    // Only this form pages strictly away from the mark, so the sample at the mark itself is not
    // returned again. The other form includes both of its bounds and sorts oldest first whatever
    // backward says.
    if (mark && size && !rangeMode)
        sql = backward ? "SELECT server_timestamp FROM timestamp_master WHERE server_timestamp < ? AND timestamp_id > 1 "
                         "ORDER BY server_timestamp DESC LIMIT ?"
                       : "SELECT server_timestamp FROM timestamp_master WHERE server_timestamp > ? AND timestamp_id > 1 "
                         "ORDER BY server_timestamp ASC LIMIT ?";
    else
        sql = "SELECT server_timestamp FROM timestamp_master WHERE server_timestamp >= ? AND server_timestamp <= ? AND "
              "timestamp_id > 1 ORDER BY server_timestamp ASC LIMIT ?";
    // Must stay the exact opposite of the condition that chose the SQL: the two-bound text has
    // three placeholders, the paging text two, and the size is bound last in either.
    const bool twoBounds = !(mark && size && !rangeMode);
    bool ok = db.Prepare(&stmt, sql) && db.BindInt64(&stmt, 1, mark) == SQLITE_OK &&
              (twoBounds ? db.BindInt64(&stmt, 2, rangeEnd ? rangeEnd : INT64_MAX) == SQLITE_OK &&
                               db.BindInt(&stmt, 3, size) == SQLITE_OK
                         : db.BindInt(&stmt, 2, size) == SQLITE_OK);
    int count = 0;
    while (ok && (ok = db.Step(&stmt, 0)) && db.GetLastResult() == SQLITE_ROW) {
        const int64_t time = db.GetInt64(&stmt, 0);
        // When paging, start ends up as the newest time and end as the oldest. Backward from mark
        // 500 with rows 490, 480, 470 gives start 490 and end 470; forward with rows 510, 520, 530
        // gives end 510 and start 530. The bound taken from the first row is set only if it came
        // in as 0; the other one follows each row.
        if (backward) {
            if (count == 0 && start == 0) start = time;
            end = time;
        } else {
            if (count == 0 && end == 0) end = time;
            start = time;
        }
        ++count;
    }
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "GetSamplingCountDetails: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
        // Rows read before the failure are not reported, but start and end may already have moved.
        count = 0;
    }
    db.Finalize(&stmt);
    return count;
}

// The four series texts of one sample of a session, evaluated from the prefetched table.
bool EvaluateRealtimeSample(const ConnectionDetails& server, const qxSQLiteDB& session, qxDictionary* variables,
                            const ObjectBase::SampleRecord& sample, ObjectBase* owner, int useMainRuntime,
                            ChartPoint& point) {
    // Each sample gets a context of its own on the chosen runtime, so globals left by one sample's
    // scripts do not reach the next. A false return may leave some slots of point filled, and
    // callers drop the whole point.
    qxJSRuntime* runtime = ObjectBase::GetScriptRuntime(useMainRuntime);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return false;
    qxJSContext cx(runtime, ObjectBase::ScriptErrorReporter, owner);
    ResolveParams params;
    params.cx = &cx;
    params.server = &server;
    params.mode = kResolveDelta;
    params.diffFlag = 1;
    params.source = kResolveSourceGiven;
    // Metrics are resolved from the session file passed in, with the prefetched table offered
    // through variables, and the sample is identified by both its id and its time.
    params.givenDb = &session;
    params.variables = variables;
    params.sampleId = static_cast<int>(sample.timestampId);
    params.atTime = sample.serverTimestamp;
    // Not named again below, yet it has to be built on the context before the counters are
    // evaluated and to live until the function returns.
    ResolveMgr resolver(params);
    if (!cx.IsValid() || !mgr->EvaluateRealtimeCounters(&cx)) return false;
    // The evaluation leaves its results in this global array instead of returning them, so it can
    // only be looked up afterwards.
    qxJSValue array = cx.LookupProperty(cx.GetGlobalObject(), "_REALTIME_COUNTERS");
    if (array.IsVoid()) return false;
    CountersArray counters(&cx, array);
    if (counters.GetLength() == -1) return false;
    for (int i = 0; i < counters.GetLength(); ++i) {
        qxString work;
        if (!counters.AppendCounterJSON(i, sample.serverTimestamp, 0, 1, 0, 1, &work, 0)) return false;
        // Refers to the counter appended just before, so it must be read after AppendCounterJSON.
        // Counters outside the four realtime ids are skipped.
        const int slot = SeriesSlot(counters.GetLastCID());
        if (slot < 0) continue;
        // The appended counter text is still an open JSON object. This adds the sample time and
        // the closing brace, so the stored text is a complete array element.
        work.AddSprintf(", \"TS\": %" PRId64 "}", sample.serverTimestamp);
        point.series[slot].assign(work.GetText(), work.GetLength());
    }
    return true;
}

// Prefetches the realtime counters' metrics of the samples (newest first) from the session.
void PrefetchSession(ObjectBase& owner, const ConnectionDetails& server, const qxSQLiteDB& session,
                     const ObjectBase::SampleRecord* samples, int count, int useMainRuntime, CounterEvalRequest& request) {
    // Reads the metrics for the whole run of samples at once, so that the evaluations that follow
    // can share one table. count must be at least 1, because the last element is read for the
    // start of the window.
    request.server = &server;
    request.mode = kResolveDelta;
    request.diffFlag = 1;
    request.source = kResolveSourceGiven;
    request.givenDb = &session;
    request.variableMode = 1;
    // The last sample is the oldest. If its time is 1000 the window starts at 999, which keeps the
    // sample at 1000 inside it.
    request.atTime = samples[count - 1].serverTimestamp - 1;
    request.includeFirst = 1;
    owner.EvaluateCountersInRange(0, request, count, nullptr, nullptr, useMainRuntime);
}

}  // namespace

// Answers one counter's points as a JSON array, oldest first. An unknown or unready session, an
// abandoned chart or a failed evaluation gives "[]" with result 1; an unknown connection or an
// unreadable file gives FAILURE.
int Graph::GetProfilerChartData(int forRange) {
    const char* session = Param("_sessionname");
    // Only the text "true" means recording here, whereas GetSessionSampleCount takes anything
    // except "false" as recording.
    int recording = strcasecmp(Param("_isnewsession"), "true") == 0;
    const int collectionCount = atoi(Param("_collectioncount"));
    const int totalCollection = atoi(Param("_totalcollection"));
    const int counterId = atoi(Param("_counterid"));
    const int64_t timestamp = strtoll(Param("_timestamp"), nullptr, 10);
    m_serverName.SetAs(Param("_server"));
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), server)) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("TYPE_PLAIN_TEXT");
        m_body.Add("Connection not found");
        return 0;
    }
    m_bodyKind.SetAs("JSON");
    // The common exit for a chart with nothing to show. It discards a partly built body and sets
    // event 5, which the code below clears once the file is open.
    auto empty = [&]() {
        m_body.Clear();
        m_body.Add("[]");
        SetEvent(server, session, 5, 1);
        return 1;
    };
    RealTimeSessionRegistry* registry = server.rtSessions;
    // The reference keeps the session's record alive while it is charted.
    RealTimeSessionRef held = registry ? registry->FindSession(session) : nullptr;
    if (!held || (recording && !EventSet(server, session, 1))) return empty();
    registry->GetSessionFilePath(session, m_sessionPath);
    qxSQLiteDB db;
    if (!m_sessionPath.GetLength() ||
        !OpenSQLiteDB(m_sessionPath.GetText(), db, g_MainLog, 0, nullptr, m_serverName.GetText(), 0)) {
        SetEvent(server, session, 5, 1);
        qxString message;
        message.Sprintf("The profiler session '%s' of server '%s' could not be read.", session, m_serverName.GetText());
        return Fail(message);
    }
    SetEvent(server, session, 5, 0);
    // Held until the method returns, through evaluation and storing as well.
    ReadGuard guard(server.entryLock);
    // This comes after the test of event 1, so a chunked request still needs that event; the flag
    // now only affects how the samples are selected.
    if (atoi(Param("_chunks"))) recording = 0;
    // Stops an unknown counter id here, which is what allows the loop below to index series with
    // SeriesSlot without testing for -1.
    if (SeriesSlot(counterId) < 0) return empty();
    qxSQLite handle(db, m_serverName.GetText());
    int64_t total = totalCollection, rangeStart = 0, rangeEnd = 0;
    // A total sent by the client is used as it is, and the session is then not queried for it; in
    // that case the range bounds stay 0.
    if (!total) {
        if (forRange) {
            rangeStart = strtoll(Param("_stimestamp"), nullptr, 10);
            rangeEnd = strtoll(Param("_etimestamp"), nullptr, 10);
            int64_t first = 0, last = 0;
            total = GetSessionSampleRange(handle, first, last, rangeStart, atoi(Param("_count")),
                                          atoi(Param("_previous")) != 0, 1, rangeEnd);
            if (total) rangeStart = first, rangeEnd = last;
            // The range query may return the newest time as the first bound. Samples 100, 110, 120
            // read forward give 120 and 100, which are swapped to 100 and 120.
            if (rangeStart > rangeEnd) std::swap(rangeStart, rangeEnd);
        } else {
            total = CountSessionSamples(handle, timestamp, 0, 0, 0);
        }
    }
    int64_t count = collectionCount;
    // A missing or negative request means the full total. Otherwise 50 requested of 30 available
    // becomes 30, except in range mode, where 50 is kept.
    if (count <= 0 || (!forRange && count > total)) count = total;
    // Has to precede the vector: a negative count cast to size_t would ask for an enormous
    // allocation.
    if (count <= 0 || EventSet(server, session, 3)) return empty();
    std::vector<SampleRecord> samples(static_cast<size_t>(count));
    // Returns the index of the last sample filled, not a count, so 0 means one sample and a
    // negative value means none. The samples come newest first.
    const int last = GetSamplingCountDetails(0, &server, timestamp, samples.data(), static_cast<int>(count), 0, &db,
                                             recording, static_cast<int>(total), nullptr, forRange ? rangeEnd : 0,
                                             forRange ? rangeStart : 0, 0, 0);
    if (last < 0) return empty();
    const int n = last + 1;
    std::map<int64_t, std::string> stored;
    const bool readOk = ReadChartData(handle, samples[static_cast<size_t>(n - 1)].serverTimestamp,
                                      samples[0].serverTimestamp, counterId, stored);
    // One missing or empty point is enough to prefetch. When the stored points cover the chart,
    // the metric read is skipped altogether.
    bool due = !readOk;
    for (int i = 0; !due && i < n; ++i) {
        auto it = stored.find(samples[static_cast<size_t>(i)].serverTimestamp);
        due = it == stored.end() || it->second.empty();
    }
    // Declared outside the condition because its variables table is handed to each evaluation in
    // the loop and must outlive it.
    CounterEvalRequest prefetch;
    if (due) PrefetchSession(*this, server, db, samples.data(), n, 1, prefetch);
    std::map<int64_t, ChartPoint> fresh;
    qxString output;
    // Walks the newest-first samples backwards, so the elements come out oldest first.
    for (int i = n - 1; i >= 0; --i) {
        const SampleRecord& sample = samples[static_cast<size_t>(i)];
        if (GetApp() && GetApp()->IsStopping()) {
            // On shutdown the reply becomes "[]", but the loop is left by break, so the points
            // evaluated so far are still stored. The returns for event 3 drop them instead.
            output.Clear();
            break;
        }
        if (EventSet(server, session, 3)) return empty();
        auto it = stored.find(sample.serverTimestamp);
        // readOk is tested again because a failed read can leave part of the rows in the map.
        if (readOk && it != stored.end() && !it->second.empty()) {
            if (output.GetLength()) output.Add(",");
            output.Add(it->second.c_str());
            continue;
        }
        ++s_realtimeEvaluations;
        ChartPoint point;
        if (!EvaluateRealtimeSample(server, db, prefetch.variables, sample, this, 1, point)) return empty();
        // A sample that gave the chart nothing adds no element (never an empty one).
        const std::string& piece = point.series[SeriesSlot(counterId)];
        if (!piece.empty()) {
            if (output.GetLength()) output.Add(",");
            output.Add(piece.c_str());
        }
        // The move must stay after the last use of piece, which refers to a string inside point.
        fresh[sample.serverTimestamp] = std::move(point);
        // Asked again because an evaluation can take long enough for the event to be set
        // meanwhile.
        if (EventSet(server, session, 3)) return empty();
    }
    // The reply does not depend on the store: if writing fails, the points are still sent and the
    // next chart evaluates them again.
    StoreChartData(m_sessionPath.GetText(), m_serverName.GetText(), fresh);
    m_body.Clear();
    m_body.Add("[");
    m_body.Add(output);
    m_body.Add("]");
    SetEvent(server, session, 5, 1);
    return 1;
}

// Counts the samples a chart would cover. The plain form answers a bare number; rangeForm answers
// JSON with the count and the times of the rows, which the client can use to page on from.
int Graph::GetSessionSampleCount(int rangeForm) {
    m_bodyKind.SetAs("TEXT_PLAIN");
    const char* session = Param("_sessionname");
    const int recording = strcasecmp(Param("_isnewsession"), "false") != 0;
    int64_t start = strtoll(Param("_starttime"), nullptr, 10), end = strtoll(Param("_endtime"), nullptr, 10);
    const int64_t mark = strtoll(Param("_mark"), nullptr, 10);
    const int size = atoi(Param("_size"));
    const int backward = strcmp(Param("_state"), "prev") == 0;
    const int64_t timestamp = strtoll(Param("_timestamp"), nullptr, 10);
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(Param("_server"), server)) {
        m_status.SetAs("FAILURE");
        m_body.Add("Connection not found");
        return 0;
    }
    RealTimeSessionRegistry* registry = server.rtSessions;
    RealTimeSessionRef held = registry ? registry->FindSession(session) : nullptr;
    if (!held || (recording && !EventSet(server, session, 1))) {
        m_body.Add("0");
        SetEvent(server, session, 5, 1);
        return 1;
    }
    registry->GetSessionFilePath(session, m_sessionPath);
    qxSQLiteDB db;
    if (!m_sessionPath.GetLength() || !OpenSQLiteDB(m_sessionPath.GetText(), db, g_MainLog, 0, nullptr, Param("_server"), 0)) {
        SetEvent(server, session, 5, 1);
        return 0;
    }
    SetEvent(server, session, 5, 0);
    qxSQLite handle(db, Param("_server"));
    if (rangeForm) {
        // start and end go in as the request's values and come out as the times of the page. A
        // non-zero value can survive on the side that is set from the first row.
        const int count = GetSessionSampleRange(handle, start, end, mark, size, backward, 0, 0);
        m_bodyKind.SetAs("JSON");
        m_body.AddSprintf("{\"count\":\"%d\",  \"stime\":\"%" PRId64 "\", \"etime\":\"%" PRId64 "\"}", count, start,
                          end);
    } else if (mark && size) {
        // With a mark and a size the count is the one the range form gives.
        int64_t s = start, e = end;
        m_body.Append(static_cast<int64_t>(GetSessionSampleRange(handle, s, e, mark, size, backward, 0, 0)));
    } else {
        m_body.Append(CountSessionSamples(handle, timestamp, start, end, size));
    }
    SetEvent(server, session, 5, 1);
    return 1;
}

// Evaluates and stores one sample without a web request. A 0 means that nothing was reported as
// stored, whether the session is gone, the work was abandoned or a step failed.
int Graph::GenerateRealTimeChartData(const ConnectionDetails& recording, const char* session) {
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(recording.name.GetText(), server)) return 0;
    RealTimeSessionRegistry* registry = server.rtSessions;
    RealTimeSessionRef held = registry && session ? registry->FindSession(session) : nullptr;
    if (!held) return 0;
    qxString path;
    registry->GetSessionFilePath(session, path);
    const char* name = server.name.GetText();
    qxSQLiteDB db;
    if (!path.GetLength() || !OpenSQLiteDB(path.GetText(), db, g_MainLog, 0, nullptr, name, 0)) return 0;
    SetEvent(server, session, 5, 0);
    // Each failure after the file is open goes through here, so that event 5 is set again.
    auto fail = [&]() {
        SetEvent(server, session, 5, 1);
        return 0;
    };
    if (EventSet(server, session, 3)) return fail();
    ObjectBase::SampleRecord sample;
    {
        ReadGuard guard(server.entryLock);
        // The second-newest sample time, then the newest sample at or after it.
        qxSQLite handle(db, name);
        sqlite3_stmt* stmt = nullptr;
        int64_t previous = 0;
        // With times 100, 110 and 120 this gives 110. MAX over no rows yields a single NULL row,
        // so a session with one sample leaves previous at 0.
        if (handle.Prepare(&stmt, "select max(server_timestamp) as timestamp from timestamp_master where "
                                  "server_timestamp NOT IN (SELECT MAX(server_timestamp) FROM timestamp_master)") &&
            handle.Step(&stmt, 0) && handle.GetLastResult() == SQLITE_ROW)
            previous = handle.GetInt64(&stmt, 0);
        handle.Finalize(&stmt);
        if (ObjectBase::GetSamplingCountDetails(0, &server, previous, &sample, 1, 0, &db, 1, 0, nullptr, 0, 0, 0, 1) < 0)
            return fail();
    }
    // The entry lock has been released by now, so the slow evaluation does not hold it. This is
    // the last chance to give up before that work starts.
    if (EventSet(server, session, 3) || (GetApp() && GetApp()->IsStopping())) return fail();
    // No web object answers here: script errors are only logged.
    ObjectBase owner(nullptr, 0);
    CounterEvalRequest prefetch;
    PrefetchSession(owner, server, db, &sample, 1, 0, prefetch);
    ++s_realtimeEvaluations;
    std::map<int64_t, ChartPoint> points;
    // The map entry is created before the evaluation fills it. A failure, or event 3 set
    // meanwhile, returns before the store, so a half-filled point is not written.
    if (!EvaluateRealtimeSample(server, db, prefetch.variables, sample, nullptr, 0, points[sample.serverTimestamp]) ||
        EventSet(server, session, 3))
        return fail();
    const bool stored = StoreChartData(path.GetText(), name, points);
    SetEvent(server, session, 5, 1);
    return stored ? 1 : 0;
}
