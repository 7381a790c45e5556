// ObjectBase: questions about a server's stored samples and the evaluation of counters over
// one stored sample. Each helper opens its own connection to the sample file of its kind
// (0 "mysql.data", 1 "system.data", 2 "udo.data") and closes it before it returns; every time
// is bound as a 64-bit parameter, never formatted into the statement.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/app.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxreadslot.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "web/objectbase.h"

namespace {

// Answers questions about a server's timestamp_master rows and evaluates script counters over
// them. The query methods share one path: OpenSamples takes a read slot and opens the file, a
// statement is prepared, bound and stepped, and it is finalized on success and failure alike. Some
// accept a connection that is already open and then skip the slot and the open. The evaluation
// methods pick a script runtime, copy the request into ResolveParams, and let ResolveMgr and
// CounterMgr do the work. The only state shared between calls is the runtime set for tests.
const char kSource[] = "objectbase";
// Indexed by kind. OpenSamples checks the range 0 to 2 before it reads an entry, so a new file
// here also needs a wider check there.
const char* const kFiles[] = {"mysql.data", "system.data", "udo.data"};
// While this is not null, GetScriptRuntime returns it ahead of the application's runtimes. It is
// atomic because one thread may set it while others evaluate.
std::atomic<qxJSRuntime*> s_testRuntime{nullptr};

// A null event counts as not set, so callers that cannot be cancelled simply pass nullptr.
int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

// Opens the kind's file of the server, holding slot of it (declared before file, so it is given
// back after the connection closes); 1, or 0 with the failure logged as "<what>: Unable to open
// database -- <text>".
int OpenSamples(const ConnectionDetails* server, int kind, qxReadSlot& slot, qxSQLiteDB& file, const char* what) {
    // Returns without logging, because the log line below needs the server's name. Callers that
    // open through here rely on this check before they use server themselves.
    if (!server || kind < 0 || kind > 2) return 0;
    qxString path;
    path.Sprintf("%s/%s", server->directoryPath.GetText(), kFiles[kind]);
    slot.Acquire(path.GetText());
    if (OpenSQLiteDB(path.GetText(), file, g_MainLog, 1, nullptr, server->name.GetText(), 0)) return 1;
    qxLogError(kSource, __LINE__, -1, server->name.GetText(), "%s: Unable to open database -- %s", what,
               path.GetText());
    return 0;
}

// The callers log before they finalize, as SQLite keeps its error text only for the latest call on
// a connection. The server must not be null.
void LogFailure(const ConnectionDetails* server, const char* what, const char* step, qxSQLite& db) {
    qxLogError(kSource, __LINE__, -1, server->name.GetText(), "%s: Unable to %s SQLite statement -- %s", what, step,
               db.GetErrorText());
}

// The counting statement of the trend helpers with its binds.
const char* TrendCountSql(int kind, const qxString& format) {
    // Kind 2 is tested first, so a format is ignored for it. All three statements take the range
    // as parameters 1 and 2; parameter 3 is the udo id or the format. BindTrend chooses in the
    // same order, and the two must change together.
    if (kind == 2)
        return "SELECT COUNT(*) FROM [timestamp_master] WHERE [server_timestamp] >= ? AND [server_timestamp] <= ? "
               "AND timestamp_id > 1 AND udo_id = ?";
    // The inner query gives one row per formatted local time and the outer one counts those rows.
    // With the format "%H", samples at 10:05, 10:40 and 11:10 form the groups 10 and 11, so the
    // result is 2 and not 3.
    if (format.GetLength())
        return "SELECT COUNT(*) FROM(SELECT COUNT(*) FROM [timestamp_master] WHERE timestamp_id > 1 AND "
               "[server_timestamp] >= ? AND [server_timestamp] <= ? GROUP BY strftime(?, datetime (server_timestamp, "
               "'unixepoch', 'localtime')))";
    return "SELECT COUNT(*) FROM [timestamp_master] WHERE [server_timestamp] >= ? AND [server_timestamp] <= ? AND "
           "timestamp_id > 1";
}

// Each variant keeps the filter and grouping of its partner in TrendCountSql, because
// GetTrendSampleDetails sizes its array by that count. In the grouped form the selected columns
// are neither grouped nor aggregated, so SQLite takes them from some row of the group, not
// necessarily the newest.
const char* TrendRowsSql(int kind, const qxString& format) {
    if (kind == 2)
        return "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
               "[timestamp_master] WHERE [server_timestamp] >= ? AND [server_timestamp] <= ? AND udo_id = ? AND "
               "timestamp_id > 1 order by [timestamp_id] DESC";
    if (format.GetLength())
        return "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
               "[timestamp_master] WHERE timestamp_id > 1 AND [server_timestamp] >= ? AND [server_timestamp] <= ? "
               "GROUP BY strftime(?, datetime (server_timestamp, 'unixepoch', 'localtime')) order by "
               "[timestamp_id] DESC";
    return "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM [timestamp_master] "
           "WHERE [server_timestamp] >= ? AND [server_timestamp] <= ? AND timestamp_id > 1 order by [timestamp_id] "
           "DESC";
}

// Serves both the counting and the row statements, which is why their placeholders must stand in
// the same order. Without kind 2 and without a format there is no third parameter to bind.
int BindTrend(qxSQLite& db, sqlite3_stmt** stmt, int kind, const qxString& format, int64_t from, int64_t to,
              int udoId) {
    int ok = db.BindInt64(stmt, 1, from) == SQLITE_OK && db.BindInt64(stmt, 2, to) == SQLITE_OK;
    if (kind == 2) return ok && db.BindInt64(stmt, 3, udoId) == SQLITE_OK;
    if (format.GetLength()) return ok && db.BindText(stmt, 3, format) == SQLITE_OK;
    return ok;
}

// The count of the trend helpers on an open connection; -1 on a failure (logged as what).
int64_t TrendCount(qxSQLite& db, const ConnectionDetails* server, int kind, const qxString& format, int64_t from,
                   int64_t to, int udoId, const char* what) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, TrendCountSql(kind, format)) || !BindTrend(db, &stmt, kind, format, from, to, udoId)) {
        LogFailure(server, what, "prepare", db);
        // Also reached when the prepare worked and a bind failed, so the statement has to be
        // released here too.
        db.Finalize(&stmt);
        return -1;
    }
    int64_t count = -1;
    // COUNT(*) gives one row even for an empty range, holding 0. A step that ends without a row is
    // therefore a failure and leaves count at -1.
    if (!db.Step(&stmt, 0) || db.GetLastResult() != SQLITE_ROW)
        LogFailure(server, what, "execute", db);
    else
        count = db.GetInt64(&stmt, 0);
    db.Finalize(&stmt);
    return count;
}

}  // namespace

// Units are compared without regard to case, and a null or unknown unit means the count is already
// in seconds. For example, 2 with "Hour(s)" gives 7200.
int64_t ObjectBase::ToSeconds(int64_t count, const char* unit) {
    int64_t factor = 1;
    if (unit && strcasecmp(unit, "Day(s)") == 0) factor = 86400;
    if (unit && strcasecmp(unit, "Hour(s)") == 0) factor = 3600;
    if (unit && strcasecmp(unit, "Minute(s)") == 0) factor = 60;
    // Far beyond any stored field either way: the caller refuses it as too long.
    const int64_t most = INT64_MAX / 86400;
    // The limit is the one for days, 106751991167300, and applies to every unit, so the product
    // below cannot overflow. Larger counts become INT64_MAX or INT64_MIN instead of wrapping
    // round.
    if (count > most) return INT64_MAX;
    if (count < -most) return INT64_MIN;
    return count * factor;
}

// Accepts values from -kMaxRecordSeconds to kMaxRecordSeconds inclusive. On a refusal seconds
// keeps its old value; a null seconds turns the call into a pure range check.
int ObjectBase::ToRecordSeconds(int64_t count, const char* unit, int* seconds) {
    const int64_t value = ToSeconds(count, unit);
    if (value > kMaxRecordSeconds || value < -kMaxRecordSeconds) return 0;
    if (seconds) *seconds = static_cast<int>(value);
    return 1;
}

// Returns the time of the row with the highest timestamp_id, or 0 when the file cannot be read.
// startTime is written only when a row was read, so the caller should give it a value beforehand.
int64_t ObjectBase::GetLastTimestamp(const ConnectionDetails* server, int kind, int64_t* startTime) {
    static const char kWhat[] = "GetLastTimestamp";
    qxReadSlot slot;
    qxSQLiteDB file;
    if (!OpenSamples(server, kind, slot, file, kWhat)) return 0;
    qxSQLite db(file, server->name.GetText());
    sqlite3_stmt* stmt = nullptr;
    int64_t newest = 0;
    // SQLite takes the plain columns beside a single MAX from the row that holds the maximum, so
    // time and start time belong to the newest id. On an empty table the query still gives one
    // row, with nulls.
    if (!db.Prepare(&stmt, "SELECT MAX(timestamp_id), [server_timestamp], [server_start_time] FROM [timestamp_master]")) {
        LogFailure(server, kWhat, "prepare", db);
    } else if (!db.Step(&stmt, 0)) {
        LogFailure(server, kWhat, "execute", db);
    } else if (db.GetLastResult() == SQLITE_ROW) {
        newest = db.GetInt64(&stmt, 1);
        if (startTime) *startTime = db.GetInt64(&stmt, 2);
    }
    db.Finalize(&stmt);
    return newest;
}

// A null server leaves milliseconds untouched. startTime comes from the file of kind 0 alone, even
// when the system file holds the later sample.
void ObjectBase::GetTimeToNextCollection(const ConnectionDetails* server, int64_t& milliseconds, int64_t* startTime) {
    if (!server) return;
    int64_t newest = GetLastTimestamp(server, 0, startTime);
    if (server->is_sshneeded == 1 && strcasecmp(server->server_os.GetText(), "linux") == 0) {
        int64_t system = GetLastTimestamp(server, 1, nullptr);
        if (system > newest) newest = system;
    }
    // With the newest sample at 1000, an interval of 300 and the clock at 1200, 100 seconds are
    // left, which gives 100000. If no sample was found newest is 0, the difference is negative,
    // and the result is 0: a collection is due now.
    int64_t left = (newest + server->capture_interval - static_cast<int64_t>(time(nullptr))) * 1000;
    milliseconds = left < 0 ? 0 : left;
}

// Returns the index of the last filled record, not a count: three rows give 2, and -1 means no
// rows, a failure before the first row, or a stop. The caller owns records, which must have room
// for count entries.
int ObjectBase::GetSamplingCountDetails(int kind, const ConnectionDetails* server, int64_t since,
                                        SampleRecord* records, int count, int udoId, const qxSQLiteDB* openDb,
                                        int firstPage, int total, qxEvent* stop, int64_t boundC, int64_t boundD,
                                        int rangeOrder, int newestOnly) {
    static const char kWhat[] = "GetSamplingCountDetails";
    if (!server || !records || count <= 0) return -1;
    int64_t binds[3] = {0, 0, 0};
    int bindCount = 0;
    const char* sql;
    // This test comes before the one for kind, so the newest sample is looked up without regard to
    // udoId.
    if (newestOnly) {
        sql = "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
              "[timestamp_master] WHERE [timestamp_master].[server_timestamp] >= ? AND [timestamp_master].[timestamp_id] "
              "> 1 order by server_timestamp desc limit 1";
        binds[bindCount++] = since;
    } else if (kind == 2) {
        sql = "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
              "[timestamp_master] WHERE [timestamp_master].[server_timestamp] > ? AND [timestamp_master].[timestamp_id] "
              "> 1 AND udo_Id = ? order by [timestamp_id] DESC LIMIT ?";
        binds[0] = since, binds[1] = udoId, binds[2] = count, bindCount = 3;
    } else if (boundC && boundD) {
        sql = rangeOrder ? "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
                           "[timestamp_master] WHERE [timestamp_master].[server_timestamp] >= ? AND "
                           "[timestamp_master].[server_timestamp] <= ? order by [timestamp_id] DESC"
                         : "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
                           "[timestamp_master] WHERE [timestamp_master].[server_timestamp] <= ? AND "
                           "[timestamp_master].[server_timestamp] >= ? order by [timestamp_id] DESC";
        // A non-zero rangeOrder means boundC is the lower end; otherwise boundC is the upper end.
        // With rangeOrder 0, boundC 500 and boundD 200 select the times 200 to 500. This statement
        // has no LIMIT, so the reading loop is what caps the rows.
        binds[0] = boundC, binds[1] = boundD, bindCount = 2;
    } else {
        sql = "SELECT [timestamp_master].[timestamp_id], [timestamp_master].[server_timestamp] FROM "
              "[timestamp_master] WHERE [timestamp_master].[server_timestamp] > ? AND [timestamp_master].[timestamp_id] "
              "> 1 order by [timestamp_id] DESC LIMIT ?, ?";
        binds[0] = since;
        // SQLite reads "LIMIT ?, ?" as offset, then row count. Rows come newest first, so with
        // total 50 and count 20 the offset is 30 and the 20 oldest are read. The first page, or a
        // total not above count, starts at 0.
        binds[1] = firstPage ? 0 : total > count ? total - count : 0;
        binds[2] = count;
        bindCount = 3;
    }
    qxReadSlot slot;
    qxSQLiteDB file;
    std::unique_ptr<qxSQLite> db;
    // A connection passed in stays the caller's and no read slot is taken for it. Otherwise db is
    // declared after file and slot, so it is destroyed before them.
    if (openDb) {
        db.reset(new qxSQLite());
        db->UseConnection(*openDb, server->name.GetText());
    } else {
        if (!OpenSamples(server, kind, slot, file, kWhat)) return -1;
        db.reset(new qxSQLite(file, server->name.GetText()));
    }
    // Opening may have taken a while, so the stop is checked again before any statement is
    // prepared.
    if (IsSet(stop)) return -1;
    sqlite3_stmt* stmt = nullptr;
    int ok = db->Prepare(&stmt, sql);
    for (int i = 0; ok && i < bindCount; ++i) ok = db->BindInt64(&stmt, i + 1, binds[i]) == SQLITE_OK;
    if (!ok) {
        LogFailure(server, kWhat, "prepare", *db);
        db->Finalize(&stmt);
        return -1;
    }
    int last = -1;
    // The array holds count records; a range holding more rows fills exactly those.
    while (last + 1 < count) {
        // A stop discards the result by returning -1, though records may already be partly
        // overwritten. A failed step below instead keeps the rows read before it.
        if (IsSet(stop)) {
            last = -1;
            break;
        }
        if (!db->Step(&stmt, 0)) {
            LogFailure(server, kWhat, "execute", *db);
            break;
        }
        if (db->GetLastResult() != SQLITE_ROW) break;
        ++last;
        records[last].timestampId = db->GetInt64(&stmt, 0);
        records[last].serverTimestamp = db->GetInt64(&stmt, 1);
    }
    db->Finalize(&stmt);
    return last;
}

// An unopenable file gives 0, while a failing statement gives -1. When openDb is passed the null
// check in OpenSamples does not run, so server must be valid.
int64_t ObjectBase::GetTrendTimeStampIdCount(int kind, const ConnectionDetails* server, const qxString& format,
                                             int64_t from, int64_t to, int udoId, const qxSQLiteDB* openDb) {
    static const char kWhat[] = "GetTrendTimeStampIdCount";
    qxReadSlot slot;
    qxSQLiteDB file;
    if (!openDb && !OpenSamples(server, kind, slot, file, kWhat)) return 0;
    qxSQLite db(openDb ? *openDb : file, server->name.GetText());
    return TrendCount(db, server, kind, format, from, to, udoId, kWhat);
}

// Counts first, then reads the rows into an array of that size. The caller owns the result and
// releases it with FreeValueArray. A null result means nothing was found or a step failed, and
// count is then left unchanged.
ObjectBase::SampleRecord* ObjectBase::GetTrendSampleDetails(int kind, const ConnectionDetails* server, int64_t from,
                                                            int64_t to, const qxString& format, int& count,
                                                            int udoId, const qxSQLiteDB* openDb) {
    static const char kWhat[] = "GetTrendSampleDetails";
    qxReadSlot slot;
    qxSQLiteDB file;
    if (!openDb && !OpenSamples(server, kind, slot, file, kWhat)) return nullptr;
    qxSQLite db(openDb ? *openDb : file, server->name.GetText());
    int64_t counted = TrendCount(db, server, kind, format, from, to, udoId, kWhat);
    if (counted <= 0) return nullptr;
    // The empty parentheses value-initialize the records. The count and the rows come from two
    // separate statements, so fewer rows may arrive than were counted.
    auto* records = new SampleRecord[counted]();
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, TrendRowsSql(kind, format)) || !BindTrend(db, &stmt, kind, format, from, to, udoId)) {
        LogFailure(server, kWhat, "prepare", db);
        db.Finalize(&stmt);
        FreeValueArray(records, static_cast<int>(counted));
        return nullptr;
    }
    // The bound is the allocated size, so rows added to the file since the count cannot run past
    // the array.
    for (int64_t i = 0; i < counted; ++i) {
        if (!db.Step(&stmt, 0)) {
            LogFailure(server, kWhat, "execute", db);
            db.Finalize(&stmt);
            FreeValueArray(records, static_cast<int>(counted));
            return nullptr;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        records[i].timestampId = db.GetInt64(&stmt, 0);
        records[i].serverTimestamp = db.GetInt64(&stmt, 1);
    }
    db.Finalize(&stmt);
    count = static_cast<int>(counted);
    return records;
}

// count only decides whether to delete; any positive value releases the whole array, and 0 or less
// does nothing.
void ObjectBase::FreeValueArray(SampleRecord* records, int count) {
    if (records && count > 0) delete[] records;
}

// Passing nullptr restores the normal choice. The runtime is not owned here and must outlive its
// use.
void ObjectBase::SetScriptRuntimeForTest(qxJSRuntime* runtime) { s_testRuntime.store(runtime); }

qxJSRuntime* ObjectBase::GetScriptRuntime(int useMainRuntime) {
    qxJSRuntime* runtime = s_testRuntime.load();
    if (runtime) return runtime;
    App* app = GetApp();
    if (!app) return nullptr;
    if (!useMainRuntime) return app->GetNextJSRuntime();
    // A heap runs one request at a time: while another thread's script runs on the main heap
    // (a long one may run until its deadline), a page's evaluation takes an idle heap of the
    // page pool instead of waiting behind it.
    qxJSRuntime* main = app->GetMainJSRuntime();
    // IsBusy is only a snapshot and nothing is reserved, so the chosen heap may become busy before
    // the caller uses it. When every page heap is busy too, the main one is returned after all.
    if (!main || !main->IsBusy()) return main;
    for (int slot = 0; slot < app->GetJSRuntimesPerPool(); ++slot) {
        qxJSRuntime* heap = app->GetPageJSRuntime(slot);
        if (heap && !heap->IsBusy()) return heap;
    }
    return main;
}

namespace {

// The evaluation parameters of a request.
void FillResolveParams(const CounterEvalRequest& request, qxJSContext* cx, ResolveParams& params) {
    params.cx = cx;
    params.server = request.server;
    params.mode = request.mode;
    params.atTime = request.atTime;
    params.diffFlag = request.diffFlag;
    // A request without a sample position evaluates at 0.
    params.sampleId = request.samplePosition ? *request.samplePosition : 0;
    if (request.rangeStart) params.rangeStart.SetAs(*request.rangeStart);
    if (request.rangeEnd) params.rangeEnd.SetAs(*request.rangeEnd);
    // The table pointer is shared, not copied, so metric values land where the request's caller
    // can read them. The request must outlive the resolver built from these parameters.
    params.variables = request.variables;
    params.source = request.source;
    params.givenDb = request.givenDb;
    params.openStores = request.openStores;
    params.keptStores = request.keptStores;
}

}  // namespace

// Runs the general scripts, then those of the requested counter, and turns the global array they
// leave behind into JSON. Returns 0 as soon as one of these steps fails, with output untouched.
int ObjectBase::EvaluateCountersForSamples(CounterEvalRequest& request) {
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr || !request.server) return 0;
    qxJSContext cx(runtime, ScriptErrorReporter, this);
    ResolveParams params;
    FillResolveParams(request, &cx, params);
    // Set up before any script runs and kept until the method returns, although nothing below
    // names it.
    ResolveMgr resolver(params);
    if (!cx.IsValid() || !mgr->EvaluateScriptFiles(&cx, nullptr, nullptr)) return 0;
    if (!mgr->EvaluateCounterJS(&cx, request.groupId, request.counterId)) return 0;
    // The array is looked up only after the scripts ran, because they are what fill it. Group 23
    // has an array of its own.
    qxJSValue array =
        cx.LookupProperty(cx.GetGlobalObject(), request.groupId == 23 ? "_DASHBOARD_MYSQL_COUNTERS" : "_ALL_COUNTERS");
    if (array.IsVoid()) return 0;
    CountersArray counters(&cx, array);
    int64_t sampleTime = request.samplePosition ? *request.samplePosition : 0;
    if (!counters.AppendCounterJSON(0, sampleTime, 0, 0, 0, 0, nullptr, 0)) return 0;
    if (request.output) request.output->Add(counters.GetText());
    return 1;
}

// Collects the names of the needed metrics in a table and then has the resolver read their values
// over the range. Returns 0 on a stop or a missing runtime, manager or server; 1 does not promise
// that any value was found.
int ObjectBase::EvaluateCountersInRange(int kind, CounterEvalRequest& request, int rowLimit, qxEvent* stop,
                                        const qxDictionary* counterList, int useMainRuntime) {
    // The general pool hands out the main runtime when it has none.
    qxJSRuntime* runtime = GetScriptRuntime(useMainRuntime);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr || !request.server) return 0;
    qxJSContext cx(runtime, ScriptErrorReporter, this);
    ResolveParams params;
    FillResolveParams(request, &cx, params);
    params.stop = stop;
    ResolveMgr resolver(params);
    qxDictionary* variables = resolver.GetVariableTable();
    if (!variables) {
        // Unique keys: a metric the scripts name twice is read once.
        request.ownedVariables = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
        variables = request.ownedVariables.get();
        // The request owns the new table, so it survives this call and the caller can read the
        // values from it afterwards.
        request.variables = variables;
    }
    if (IsSet(stop)) return 0;
    // Mode 0 takes the variables of the request's group and counter, 1 the realtime ones, and 2
    // those of the counters in counterList. Any other mode uses the table as the caller filled it.
    switch (request.variableMode) {
        case 0: mgr->ExtractCounterVariables(*variables, request.counterId, request.groupId, stop); break;
        case 1: mgr->ExtractRealtimeCounterVariables(*variables); break;
        case 2:
            if (!counterList) break;
            // Only kind 0 with mode 0 or 1, and kind 1 with mode 0, add names from the list; other
            // pairs leave the table as it is.
            if (kind == 0 && (request.mode == 0 || request.mode == 1))
                mgr->ExtractVariablesOfCounters(*counterList, *variables, 0, stop);
            else if (kind == 1 && request.mode == 0)
                mgr->ExtractVariablesOfCounters(*counterList, *variables, 1, stop);
            break;
        default: break;
    }
    if (IsSet(stop)) return 0;
    resolver.GetMetricValuesForCounterInTimstampRange(variables, kind, rowLimit, stop, request.sampleTimes,
                                                      request.includeFirst);
    // A stop during the read may have cut it short, so whatever is in the table is then reported
    // as a failure.
    return IsSet(stop) ? 0 : 1;
}
