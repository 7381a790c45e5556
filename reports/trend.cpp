// Trend: one counter's history per sample or per local period for several servers.
#include "reports/trend.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/periodvalues.h"
#include "counters/resolvemgr.h"
#include "reports/chartreaders.h"
#include "reports/graph.h"
#include "reports/serveruse.h"
#include "reports/webobjects.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "web/readguard.h"
#include "web/usermgr.h"

// Raised before a worker thread starts and lowered as its last act, or at once when the thread
// cannot be started.
std::atomic<int> Trend::s_liveWorkers{0};
std::atomic<int> Trend::s_windowSamples{Trend::kWindowSamples};

// Zero or a negative number restores the default. SeriesWorker reads the value once per run, so a
// series in progress keeps its window size.
void Trend::SetWindowSamplesForTest(int samples) { s_windowSamples.store(samples > 0 ? samples : kWindowSamples); }

namespace {

const char kSource[] = "trend";
const int kMonitorsTab = 1;

// Without an application object the answer is 0, not stopping.
int Stopping() { return GetApp() && GetApp()->IsStopping(); }

// A delta's Uptime (the seconds between the two samples it compares) below half the interval.
// The text ends at its end or at a double quote (a point's JSON).
int IsQuickRepeatUptime(const char* text, int interval) {
    if (!text) return 0;
    char* end = nullptr;
    const double elapsed = strtod(text, &end);
    // Text without a leading number, or with anything but a quote after it, is not taken as a
    // quick repeat, so its point is kept.
    if (end == text || (*end && *end != '"')) return 0;
    // With an interval of 300, an elapsed time of 2 gives 1, while 150 gives 0, because exactly
    // half is not below half. A negative time gives 0.
    return elapsed >= 0 && elapsed * 2 < interval ? 1 : 0;
}

// A point's "U" ("Uptime" in the JSON interface's long names) below half the interval.
int IsQuickRepeatPoint(const char* point, int interval) {
    if (!point) return 0;
    const char* at = strstr(point, "\"U\":\"");
    if (at) {
        // Skips the five characters of the short key with its quotes and colon, to stand on the
        // first digit; the long key below takes ten.
        at += 5;
    } else if ((at = strstr(point, "\"Uptime\":\""))) {
        at += 10;
    } else {
        return 0;
    }
    return IsQuickRepeatUptime(at, interval);
}
// Waiting for zero time only polls the event; a null event counts as not set.
int IsSet(qxEvent* event) { return event && event->Wait(0); }

}  // namespace

int Trend::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    Trend object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    // A missing action becomes an empty text, which matches no action; the response is sent all
    // the same.
    object.HandleAction(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int TrendFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return Trend::Create(request, passThrough, sessionKey);
}

const char* Trend::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// The tab check comes before both actions. Show(0) reads the page's parameter names; any other
// argument makes it read those of the JSON interface.
int Trend::HandleAction(const char* action) {
    SetContentType(kTextPlain);
    if (!RequireTab(kMonitorsTab)) return 0;
    if (strcasecmp(action, "Show") == 0) return Show(0);
    if (strcasecmp(action, "GetCount") == 0) return GetCount();
    return 0;
}

// Everything but the two names, an empty text included, is catalog 0, the MySQL counters.
int Trend::CatalogOfName(const char* name) {
    if (strcasecmp(name, "System") == 0) return 1;
    if (strcasecmp(name, "UDO") == 0) return 2;
    return 0;
}

// The formats cut a local time down to its period: 14:05 and 14:50 of one day share an hour. %W
// counts weeks from Monday and restarts each year, so a week across New Year falls into two
// periods. An unknown or empty name gives an empty format, which means no grouping.
const char* Trend::GroupFormatOf(const char* groupBy) {
    static const struct {
        const char* name;
        const char* format;
    } kFormats[] = {{"minute", "%Y-%m-%d %H:%M"}, {"hour", "%Y-%m-%d %H"}, {"day", "%Y-%m-%d"},
                    {"week", "%Y-%W"},            {"month", "%Y-%m"},      {"year", "%Y"}};
    for (const auto& entry : kFormats)
        if (strcasecmp(groupBy, entry.name) == 0) return entry.format;
    return "";
}

// When an interface user is set, that user's rights decide and the session is not looked at.
int Trend::CanSeeServer(const ConnectionDetails& server) {
    UserMgr users(nullptr, 0);
    if (!m_interfaceUser.empty()) return users.HasServerAccessForUser(m_interfaceUser.c_str(), &server);
    return users.HasServerAccess(m_sessionKey, &server);
}

// Starts one worker per requested server, waits for all of them and only then judges the outcome.
// It returns 1 when the jobs can be read, or 0 with the failure already in the response. prepare
// runs on the calling thread before the job's worker starts, so a worker sees its job complete.
int Trend::RunJobs(std::vector<std::unique_ptr<Job>>& jobs, void (*work)(Job&),
                   const std::function<void(Job&)>& prepare) {
    const int servers = m_request ? m_request->GetParamCount("_server") : 0;
    // Checked before any thread is started. The message spells out the limit, so it has to follow
    // a change of kMaxServers.
    if (servers > kMaxServers) {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs("At most 20 servers can be charted at once.");
        return 0;
    }
    // Workers start in request order until a server is unknown or hidden from the caller.
    std::string missing;
    for (int i = 0; i < servers; ++i) {
        const qxString* name = m_request->GetParam("_server", i);
        // Each job has its own allocation, so the pointer held by its worker stays valid while the
        // vector grows.
        auto job = std::make_unique<Job>();
        job->name = name ? name->GetText() : "";
        // An unknown server and a hidden one take the same path, so the answer does not tell them
        // apart.
        if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(job->name.c_str(), job->server) ||
            !CanSeeServer(job->server)) {
            missing = job->name;
            break;
        }
        // The configured spelling replaces the requested one, and is the key under which the
        // series appears in the reply.
        job->name = job->server.name.GetText();
        prepare(*job);
        Job* running = job.get();
        // Counted before the start, so that a worker that ends quickly cannot lower the count
        // first.
        ++s_liveWorkers;
        try {
            running->worker = std::thread([running, work]() {
                work(*running);
                --s_liveWorkers;
            });
        } catch (...) {
            // The job stays in the list without a running thread; in Show its empty output then
            // leads to the failure answer.
            --s_liveWorkers;
            qxLogError(kSource, __LINE__, -1, running->name.c_str(), "Trend: the worker thread could not be started");
        }
        jobs.push_back(std::move(job));
    }
    // Also reached after a missing server, since workers started before it still use their jobs.
    // Destroying a joinable std::thread would terminate the process.
    for (size_t i = jobs.size(); i-- > 0;)
        if (jobs[i]->worker.joinable()) jobs[i]->worker.join();
    if (!missing.empty()) {
        qxString escaped(missing.c_str());
        escaped.EscapeJSON();
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("JSON");
        m_body.Sprintf("\"Server '%s' not found.\"", escaped.GetText());
        return 0;
    }
    // One server being rebuilt fails the whole request, even if the others have delivered.
    for (const auto& job : jobs) {
        if (!job->rebuilding) continue;
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs(ServerUse::kRebuildingText);
        return 0;
    }
    return 1;
}

int Trend::Show(int forInterface) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    int groupId, counterId, catalog, deltaFlag;
    const char *from, *to;
    if (forInterface) {
        groupId = atoi(Param("_group_id"));
        counterId = atoi(Param("_counter_id"));
        from = Param("_starttime");
        to = Param("_endtime");
        int hasUptime = 0;
        catalog = 0;
        // If there is no counter manager, catalog stays 0 and hasUptime stays 0, so a delta or
        // history request is evaluated as current values.
        if (CounterMgr* mgr = CounterMgr::PeekInstance()) {
            qxDictionary properties(0, qxDictionary::DeleteEntry);
            mgr->GetCounterDetails(groupId, counterId, properties);
            hasUptime = properties.Find("Uptime") != nullptr;
            const qxString* name = static_cast<const qxString*>(properties.Find("Catalog"));
            catalog = name ? CatalogOfName(name->GetText()) : 0;
        }
        const char* type = Param("_type");
        // Current asks for plain values. Delta and history use differences only if the counter has
        // an Uptime property; any other type, a missing one included, uses them always.
        if (strcasecmp(type, "current") == 0)
            deltaFlag = 0;
        else if (strcasecmp(type, "delta") == 0 || strcasecmp(type, "history") == 0)
            deltaFlag = hasUptime;
        else
            deltaFlag = 1;
    } else {
        groupId = atoi(Param("_gid"));
        counterId = atoi(Param("_cid"));
        catalog = CatalogOfName(Param("_catalog"));
        // Only the exact value 1 asks for values since the server's start; anything else, or
        // nothing, gives differences between samples.
        deltaFlag = strcmp(Param("_alltime"), "1") == 0 ? 0 : 1;
        from = Param("_from");
        to = Param("_to");
    }
    const char* format = GroupFormatOf(Param("_groupby"));
    const char* function = Param("_groupfunction");
    int known = 1;
    PeriodValues::FunctionOf(function, &known);
    // An unknown function matters only when there is a grouping to apply it to.
    if (*format && !known) {
        qxString shown(function);
        qxLogError(kSource, __LINE__, -1, nullptr, "Unknown group function '%s'; Sum is used", shown.GetText());
    }

    std::vector<std::unique_ptr<Job>> jobs;
    // The lambda refers to locals of this call, which is enough because RunJobs uses it only
    // before it returns.
    if (!RunJobs(jobs, SeriesWorker, [&](Job& job) {
            job.catalog = catalog;
            job.groupId = groupId;
            job.counterId = counterId;
            job.deltaFlag = deltaFlag;
            job.longNames = forInterface;
            job.groupFormat.SetAs(format);
            job.groupFunction.SetAs(function);
            job.from.SetAs(from);
            job.to.SetAs(to);
        }))
        return 0;
    // The servers in reverse request order.
    qxString body;
    body.Add("[");
    for (size_t i = jobs.size(); i-- > 0;) {
        const Job& job = *jobs[i];
        // An empty output means the worker could not finish, whereas a range without samples gives
        // "[]". One such server fails the request; the body kind is still JSON, hence the quoted
        // message.
        if (!job.output.GetLength()) {
            m_status.SetAs("FAILURE");
            m_body.SetAs("\"No data found in this range, try changing the time range!\"");
            return 0;
        }
        qxString name(job.name.c_str());
        name.EscapeJSON();
        // The loop starts at the last job, so that one gets no comma. Servers a and b come out as
        // [{"b":[...]},{"a":[...]}].
        if (i + 1 != jobs.size()) body.Add(",");
        body.Add("{\"");
        body.Add(name);
        body.Add("\":");
        body.Add(job.output);
        body.Add("}");
    }
    body.Add("]");
    m_body.SetAs(body);
    return 1;
}

int Trend::GetCount() {
    SetContentType(kTextPlain);
    const int catalog = CatalogOfName(Param("_catalog"));
    const int groupId = atoi(Param("_gid")), counterId = atoi(Param("_cid"));
    const char* format = GroupFormatOf(Param("_groupby"));
    const char *from = Param("_from"), *to = Param("_to");
    std::vector<std::unique_ptr<Job>> jobs;
    if (!RunJobs(jobs, CountWorker, [&](Job& job) {
            job.catalog = catalog;
            job.groupId = groupId;
            job.counterId = counterId;
            job.groupFormat.SetAs(format);
            job.from.SetAs(from);
            job.to.SetAs(to);
        }))
        return 0;
    int64_t total = 0;
    for (const auto& job : jobs) {
        // A negative count marks a server that was not counted. It is logged and left out, so the
        // answer is the sum of the others.
        if (job->count < 0) {
            qxLogError(kSource, __LINE__, -1, job->name.c_str(), "GetCount: the points of %s could not be counted",
                       job->name.c_str());
            continue;
        }
        total += job->count;
    }
    m_body.Sprintf("%" PRId64, total);
    return 1;
}

void Trend::CountWorker(Job& job) {
    // Set first, so that each early return below reads as not counted.
    job.count = -1;
    ServerUse use;
    const int outcome = use.Begin(job.name.c_str());
    job.rebuilding = outcome == ServerUse::kRebuilding;
    if (outcome != ServerUse::kInUse) return;
    const ConnectionDetails& server = use.Record();
    int udoId = 0;
    // An id that cannot be found becomes 0 and the count goes on, unlike in SeriesWorker, which
    // gives up there.
    if (job.catalog == 2 && (udoId = Graph::UdoIdOfCounter(job.groupId, job.counterId)) < 0) udoId = 0;
    ReadGuard guard(server.entryLock);
    // Empty bounds are read as 0. With a group format the count is of periods, not of single
    // samples.
    job.count = ObjectBase::GetTrendTimeStampIdCount(job.catalog, &server, job.groupFormat,
                                                     strtoll(job.from.GetText(), nullptr, 10),
                                                     strtoll(job.to.GetText(), nullptr, 10), udoId);
}

// Builds one server's series as a JSON array in job.output. It fetches the sample list, then
// evaluates the counter's script for each sample from oldest to newest, writing a point per sample
// or per period. The output is assigned only at the end or for an empty range, so each early
// return leaves it empty and Show reports a failure.
void Trend::SeriesWorker(Job& job) {
    job.output.Clear();
    ServerUse use;
    const int outcome = use.Begin(job.name.c_str());
    job.rebuilding = outcome == ServerUse::kRebuilding;
    if (outcome != ServerUse::kInUse) return;
    const ConnectionDetails& server = use.Record();
    qxEvent* stop = use.StopEvent();
    int udoId = 0;
    if (job.catalog == 2 && (udoId = Graph::UdoIdOfCounter(job.groupId, job.counterId)) < 0) return;

    // The server's files kept open over the evaluations, when the pool has a set to lend (taken
    // before the entry lock); without one each evaluation opens its own.
    ChartReaders::Lease readers(server);
    ReadGuard guard(server.entryLock);
    const int64_t from = strtoll(job.from.GetText(), nullptr, 10), to = strtoll(job.to.GetText(), nullptr, 10);
    // Every collection of the range, newest first: a grouped series evaluates each of them too
    // and gives one figure per period. Custom objects are not grouped (their count is not).
    const int grouped = job.groupFormat.GetLength() && job.catalog != 2;
    // An empty format asks for every single sample, even when the series is grouped, because the
    // grouping is done in the loop below.
    const qxString everySample("");
    const qxSQLiteDB* samplesDb = job.catalog != 2 ? readers.Samples(job.catalog) : nullptr;
    int count = 0;
    std::unique_ptr<ObjectBase::SampleRecord[]> samples(
        ObjectBase::GetTrendSampleDetails(job.catalog, &server, from, to, everySample, count, udoId, samplesDb));
    if (!samples) {
        // No sample in the range is an empty series; a failed read gives nothing.
        if (ObjectBase::GetTrendTimeStampIdCount(job.catalog, &server, everySample, from, to, udoId, samplesDb) == 0)
            job.output.SetAs("[]");
        return;
    }

    // The worker's own object receives script errors (logged; they are not part of the reply).
    ObjectBase owner(nullptr, 0);
    qxJSRuntime* runtime = ObjectBase::GetScriptRuntime(0);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return;
    // Custom objects have no table read in advance; each of their samples is resolved on its own.
    const int prefetched = job.catalog != 2;

    // A delta point over less than half the collection interval is the quick repeat after a
    // server was added, edited or started (or reconnected): its rate over a second or two says
    // nothing about the load, and the alerts take that round as a warm-up. It is left out, of a
    // period's figure as well.
    const int interval = server.capture_interval < 1 ? 300 : server.capture_interval;
    // Only differences can be distorted by a short gap; current values are all kept.
    const int skipQuickRepeat = job.deltaFlag;
    PeriodValues period(PeriodValues::FunctionOf(job.groupFunction.GetText()));
    std::string periodOf, nextPeriod;
    int64_t periodStart = 0;
    // The samples are newest first, so the last index is the oldest and the first to be evaluated.
    // Its period is worked out here because the loop only looks one sample ahead.
    if (grouped) nextPeriod = PeriodValues::PeriodOf(samples[static_cast<size_t>(count - 1)].serverTimestamp,
                                                     job.groupFormat.GetText());
    // Counts the points written, not the samples read, so that a skipped sample leaves no stray
    // comma.
    int kept = 0;
    qxString points, value, uptime;
    points.Add("[");
    // Oldest first, in windows of samples: the metrics of a window are read at once into a
    // variable table (with the source's availability per sample, so that no sample opens a
    // store), then each sample of it is evaluated. The table holds one window at a time.
    const int window = s_windowSamples.load();
    // With 250 samples and a window of 100, the index ranges are 150 to 249, 50 to 149 and 0 to
    // 49. The period state lives outside this loop, so a period may run across two windows.
    for (int end = count; end > 0; end -= window) {
        const int begin = end > window ? end - window : 0;
        qxString windowFrom, windowTo;
        // The highest index in the window is its oldest sample and gives the start of the range;
        // the lowest gives the end.
        windowFrom.Append(samples[static_cast<size_t>(end - 1)].serverTimestamp);
        windowTo.Append(samples[static_cast<size_t>(begin)].serverTimestamp);
        CounterEvalRequest range;
        // A new table for each window, so that memory use does not grow with the length of the
        // range.
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        if (prefetched) {
            Graph::AddAvailabilityEntry(variables, job.catalog);
            range.variables = &variables;
            range.server = &server;
            range.groupId = job.groupId;
            range.counterId = job.counterId;
            range.mode = kResolvePerSample;
            range.diffFlag = job.deltaFlag;
            range.rangeStart = &windowFrom;
            range.rangeEnd = &windowTo;
            range.variableMode = 0;
            range.keptStores = readers.Stores();
            // A window that cannot be read ends the whole series, so that no chart with a silent
            // gap is returned.
            if (!owner.EvaluateCountersInRange(job.catalog, range, 0, stop, nullptr, 0)) return;
        }
        for (int p = end; p-- > begin;) {
            // Tested for every sample, so that a shutdown, or a deletion waiting for this server,
            // is not held up by a long series.
            if (Stopping() || IsSet(stop)) return;
            const ObjectBase::SampleRecord& sample = samples[static_cast<size_t>(p)];
            // A fresh context per sample keeps script globals of one evaluation from leaking into
            // the next; only the runtime is shared.
            qxJSContext cx(runtime, ObjectBase::ScriptErrorReporter, &owner);
            ResolveParams params;
            params.cx = &cx;
            params.server = &server;
            params.stop = stop;
            params.keptStores = readers.Stores();
            params.sampleId = static_cast<int>(sample.timestampId);
            params.atTime = sample.serverTimestamp;
            params.diffFlag = job.deltaFlag;
            if (prefetched) {
                params.mode = kResolvePerSample;
                // Every sample of the window reads the same table, and the range below must be the
                // one it was filled for.
                params.variables = range.variables;
                params.rangeStart.SetAs(windowFrom);
                params.rangeEnd.SetAs(windowTo);
                // MySQL counters read every value from the table: no store is opened per sample.
                params.openStores = job.catalog == 0 ? 0 : 1;
            } else {
                params.mode = job.deltaFlag ? kResolveDelta : kResolveCurrent;
            }
            ResolveMgr resolver(params);
            // The shared scripts are loaded first, then the counter's own; _ALL_COUNTERS is looked
            // up only after both have run.
            if (!cx.IsValid() || !mgr->EvaluateScriptFiles(&cx, nullptr, stop) ||
                !mgr->EvaluateCounterJS(&cx, job.groupId, job.counterId))
                return;
            qxJSValue array = cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS");
            if (array.IsVoid()) return;
            CountersArray counters(&cx, array);
            if (!grouped) {
                if (!counters.AppendCounterJSON(0, sample.serverTimestamp, 0, 0, 0, 0, nullptr, job.longNames)) return;
                // The test needs the finished point, so it reads the elapsed time back from the
                // JSON, before any comma is written.
                if (skipQuickRepeat && IsQuickRepeatPoint(counters.GetText().GetText(), interval)) continue;
                if (kept++) points.Add(",");
                points.Add(counters.GetText());
                continue;
            }
            // The collection's value goes into its period's figure; the period's last collection
            // gives the point, with the figure as its value, at the time of its first collection.
            if (p + 1 == count || nextPeriod != periodOf) periodStart = sample.serverTimestamp;
            // After the swap periodOf is the period of this sample, and nextPeriod is worked out
            // anew for the following, newer one. After the newest sample it is empty.
            periodOf.swap(nextPeriod);
            nextPeriod = p > 0 ? PeriodValues::PeriodOf(samples[static_cast<size_t>(p - 1)].serverTimestamp,
                                                        job.groupFormat.GetText())
                               : std::string();
            qxJSObject element = cx.LookupElement(array.GetObject(), 0).GetObject();
            if (!element) return;
            value.Clear();
            uptime.Clear();
            if (!cx.GetPropertyAsText(element, "Value", value) || !cx.GetPropertyAsText(element, "Uptime", uptime))
                return;
            // A quick repeat adds nothing to the figure, but it can still set the period's start
            // time or be the collection that closes it.
            if (!(skipQuickRepeat && IsQuickRepeatUptime(uptime.GetText(), interval))) period.Add(value.GetText());
            // By hour, samples at 14:10, 14:50 and 15:05 give two points: one at 14:10 with the
            // figure of the first two, and one at 15:05. The newest sample always closes its
            // period.
            if (p > 0 && nextPeriod == periodOf) continue;
            const int64_t collections = period.Collections();
            const std::string figure = period.Result();
            // Cleared before the test below, so the next period starts empty even when this one
            // gives no point.
            period.Clear();
            if (!collections) continue;  // only quick repeats in the period
            // Overwrites the value in the script's own object, so that the JSON writer picks up
            // the figure; the other properties remain those of the period's last collection.
            if (!cx.DefineProperty(element, "Value", qxJSValue::FromString(figure.c_str()), qxJSPROP_ENUMERATE) ||
                !counters.AppendCounterJSON(0, periodStart, 0, 0, 0, 0, nullptr, job.longNames))
                return;
            if (kept++) points.Add(",");
            points.Add(counters.GetText());
        }
    }
    points.Add("]");
    // If every sample was left out, this is still a valid empty array, which Show accepts as a
    // series.
    job.output.SetAs(points);
}
