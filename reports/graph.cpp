// Graph: one counter's history for one or several servers, the counter descriptions of the chart
// pages.
#include "reports/graph.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "collect/udo.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "reports/chartreaders.h"
#include "reports/webobjects.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/usermgr.h"

// Serves counter graphs: Dispatch checks the page right and server access, then hands over to the
// method for the action. A history series is made in BuildSeries, which picks sample positions,
// reads the metrics of the window once and runs the counter's script for each chosen sample from
// oldest to newest. GetGraph does this on one thread per known server and joins them before
// writing the reply, while GetGraphForServer does it on the calling thread with the main runtime.
// The counter descriptions run the same scripts without a server. This count rises before a worker
// starts and falls when it ends.
std::atomic<int> Graph::s_liveWorkers{0};
std::atomic<int> Graph::s_realtimeEvaluations{0};

namespace {

// Without an application object the answer is 0, so a series is then built to its end.
int Stopping() { return GetApp() && GetApp()->IsStopping(); }

}  // namespace

// Inserts an empty inner dictionary under the availability name of the catalog: 1 takes the System
// name, any other value the MySQL one. The outer dictionary takes over the allocation, so it has
// to be one that deletes its entries, as the one in BuildSeries is.
void Graph::AddAvailabilityEntry(qxDictionary& variables, int catalog) {
    variables.Insert(catalog == 1 ? "Qorval.System.Custom.Available" : "Qorval.MySQL.Custom.Available",
                     new qxDictionary(0, qxDictionary::DeleteEntry));
}

// Finds the custom object behind a counter by searching the counter's JSON for its first
// UserObject call and taking the text up to the next single quote:
// Qorval.UserObject('slow_tables') gives slow_tables. The result is -1 when a manager, the
// counter, the call or an SQL object of that name is not found.
int Graph::UdoIdOfCounter(int groupId, int counterId) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    UdoMgr* udos = UdoMgr::PeekInstance();
    if (!mgr || !udos) return -1;
    qxString json;
    if (!mgr->GetCounterDetailsAsJson(groupId, counterId, json)) return -1;
    static const char kCall[] = "Qorval.UserObject('";
    const char* at = strstr(json.GetText(), kCall);
    if (!at) return -1;
    // The sizeof counts the terminating NUL, hence the - 1: the pointer lands on the first
    // character of the name.
    at += sizeof kCall - 1;
    const char* end = strchr(at, '\'');
    if (!end) return -1;
    std::string name(at, static_cast<size_t>(end - at));
    std::shared_ptr<Udo> udo = udos->FindSqlUdo(name.c_str());
    return udo ? udo->GetId() : -1;
}

// The reply is sent whatever Dispatch returns, since failures are already written into status and
// body by then. A missing _action becomes "", which matches no action and sends the reply as it
// stands.
int Graph::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    Graph object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    object.Dispatch(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int GraphFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return Graph::Create(request, passThrough, sessionKey);
}

// Never returns null, which the atoi, strtoll and strcasecmp calls on its result depend on. An
// absent parameter reads as "" and so as the number 0.
const char* Graph::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// On refusal the complete failure reply is already in place, so callers just return 0. The body is
// cleared first because AddSprintf appends.
int Graph::CheckServer(const char* server) {
    UserMgr users(nullptr, 0);
    if (users.HasServerAccessByName(m_sessionKey, server)) return 1;
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("");
    m_body.Clear();
    m_body.AddSprintf("Permission denied. User does not have access to server '%s'.", server);
    return 0;
}

// Absent or non-numeric values become 0. BuildSeries treats a start or end time of 0 as no range
// and then works from timestamp instead. An unknown _catalog falls back to 0, the MySQL counters.
Graph::SeriesQuery Graph::ReadQuery() {
    SeriesQuery query;
    query.groupId = atoi(Param("_gid"));
    query.counterId = atoi(Param("_cid"));
    const char* catalog = Param("_catalog");
    query.catalog = strcasecmp(catalog, "UDO") == 0 ? 2 : strcasecmp(catalog, "System") == 0 ? 1 : 0;
    query.mode = atoi(Param("_alltime")) != 0 ? kResolveCurrent : kResolveDelta;
    query.timestamp = strtoll(Param("_timestamp"), nullptr, 10);
    query.startTime = strtoll(Param("_starttime"), nullptr, 10);
    query.endTime = strtoll(Param("_endtime"), nullptr, 10);
    return query;
}

int Graph::Dispatch(const char* action) {
    SetContentType(kTextPlain);
    const int profiler = strcasecmp(action, "GetProfilerChartData") == 0 ||
                         strcasecmp(action, "GetProfilerChartDataForRange") == 0 ||
                         strcasecmp(action, "GetCount") == 0 || strcasecmp(action, "GetSamplingCountInRange") == 0;
    // The profiler's chart points are the Real-time page's; a monitor counter's history (the
    // counters GetGraphInfo describes) is the Monitors page's, as its trend is.
    if (profiler && !RequireTab(Role::kRealtimeTab)) return 0;
    const int history = strcasecmp(action, "GetGraph") == 0 || strcasecmp(action, "GetGraphForServer") == 0;
    if (history && !RequireTab(Role::kMonitorsTab)) return 0;
    // GetGraph is left out here because it can name several servers; it calls CheckServer for each
    // of them itself.
    if (profiler || strcasecmp(action, "GetGraphForServer") == 0) {
        if (!CheckServer(Param("_server"))) return 0;
    }
    if (strcasecmp(action, "GetGraph") == 0) return GetGraph();
    if (strcasecmp(action, "GetGraphForServer") == 0) return GetGraphForServer();
    if (strcasecmp(action, "GetGraphInfo") == 0) return GetGraphInfo();
    if (strcasecmp(action, "GetProfilerChartsInfo") == 0) return GetProfilerChartsInfo();
    // The argument tells the two forms of an action apart: 1 for the range form, 0 for the other.
    // The same holds for GetSessionSampleCount below.
    if (strcasecmp(action, "GetProfilerChartData") == 0) return GetProfilerChartData(0);
    if (strcasecmp(action, "GetProfilerChartDataForRange") == 0) return GetProfilerChartData(1);
    if (strcasecmp(action, "GetCount") == 0) return GetSessionSampleCount(0);
    if (strcasecmp(action, "GetSamplingCountInRange") == 0) return GetSessionSampleCount(1);
    return 0;
}

// Chooses at most limit indexes out of 0..n-1, evenly spread and ascending, with the first and
// last always kept when limit is at least 2. When n does not exceed limit, all are returned; n or
// limit of 0 or less gives an empty list.
std::vector<int> Graph::ThinPositions(int n, int limit) {
    std::vector<int> out;
    if (n <= 0 || limit <= 0) return out;
    if (n <= limit) {
        out.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = i;
        return out;
    }
    out.resize(static_cast<size_t>(limit));
    // The single element is already 0 from resize, and returning here keeps the division by limit
    // - 1 below from dividing by zero.
    if (limit == 1) return out;
    // Adding (limit - 1) / 2 before dividing rounds to the nearest index. For n = 6 and limit = 4
    // the values are 1/3, 6/3, 11/3 and 16/3, giving 0, 2, 3, 5. As n is larger than limit, the
    // step exceeds 1 and no index repeats. The 64-bit product avoids overflow with long histories.
    for (int i = 0; i < limit; ++i)
        out[static_cast<size_t>(i)] =
            static_cast<int>((static_cast<int64_t>(i) * (n - 1) + (limit - 1) / 2) / (limit - 1));
    return out;
}

// Returns false with series left empty when there are no samples or a step fails; callers then
// show "[]". Text is collected in a local string and copied at the end, so a failure halfway
// leaves no partial series. The owner is handed to the script error reporter and is null for
// GetGraph's workers.
bool Graph::BuildSeries(const ConnectionDetails& server, const SeriesQuery& query, ObjectBase* owner,
                        int useMainRuntime, qxString& series) {
    series.Clear();
    // The server's files kept open from request to request, when the pool has a set to lend
    // (taken before the entry lock: the lease reads the server count under the list's lock).
    ChartReaders::Lease readers(server);
    // Held until the function returns, so the server's entry stays read-locked through the
    // sampling and all script runs.
    ReadGuard guard(server.entryLock);
    int udoId = 0;
    if (query.catalog == 2) {
        udoId = UdoIdOfCounter(query.groupId, query.counterId);
        if (udoId < 0) return false;
    }
    // The samples, newest first.
    std::unique_ptr<ObjectBase::SampleRecord[]> samples;
    std::vector<int> positions;
    // A range needs both ends and a built-in catalog. Custom objects take the other branch even
    // when a range was sent, because only that call is given udoId.
    if (query.catalog != 2 && query.startTime && query.endTime) {
        int count = 0;
        samples.reset(ObjectBase::GetTrendSampleDetails(query.catalog, &server, query.startTime, query.endTime,
                                                        qxString(""), count, 0, readers.Samples(query.catalog)));
        if (!samples) return false;
        positions = ThinPositions(count, kMaxSeriesPoints);
    } else {
        samples.reset(new ObjectBase::SampleRecord[kMaxSeriesPoints]());
        int last = ObjectBase::GetSamplingCountDetails(query.catalog, &server, query.timestamp, samples.get(),
                                                       kMaxSeriesPoints, udoId, readers.Samples(query.catalog), 1, 0,
                                                       nullptr, 0, 0, 0, 0);
        // The call returns the index of the last record filled, not a count: 4 means five samples,
        // and -1 gives a count of 0 and so an empty list.
        positions = ThinPositions(last + 1, kMaxSeriesPoints);
    }
    if (positions.empty()) return false;

    qxJSRuntime* runtime = ObjectBase::GetScriptRuntime(useMainRuntime);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return false;
    // The metrics of the counter over the whole window, read once (not for custom objects,
    // which read their own rows).
    CounterEvalRequest prefetch;
    qxString rangeStart, rangeEnd;
    const int prefetched = query.catalog != 2;
    // The samples evaluated below read from this dictionary through a pointer, so it has to
    // outlive the loop.
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    if (prefetched) {
        AddAvailabilityEntry(variables, query.catalog);
        prefetch.variables = &variables;
        // Samples are stored newest first, so the last position is the oldest sample and gives the
        // start of the range.
        rangeStart.Append(samples[positions.back()].serverTimestamp);
        rangeEnd.Append(samples[positions.front()].serverTimestamp);
        prefetch.server = &server;
        prefetch.groupId = query.groupId;
        prefetch.counterId = query.counterId;
        prefetch.mode = kResolvePerSample;
        // The mode is taken up by kResolvePerSample, so the caller's choice between delta and
        // current values travels in this flag. The same pair is set again for each sample below.
        prefetch.diffFlag = query.mode == kResolveDelta;
        prefetch.rangeStart = &rangeStart;
        prefetch.rangeEnd = &rangeEnd;
        prefetch.variableMode = 0;
        prefetch.keptStores = readers.Stores();
        ObjectBase helper(nullptr, 0);
        helper.EvaluateCountersInRange(query.catalog, prefetch, 0, nullptr, nullptr, useMainRuntime);
    }
    const char* arrayName = query.groupId == 23 ? "_DASHBOARD_MYSQL_COUNTERS" : "_ALL_COUNTERS";
    qxString out;
    out.Add("[");
    // Walks the positions backwards to write the points oldest first: three positions are visited
    // as 2, 1, 0. The test comes before the decrement, so the unsigned index does not wrap at
    // zero.
    for (size_t p = positions.size(); p-- > 0;) {
        // A shutdown counts as success with an empty array, which lets GetGraph's join return soon
        // instead of waiting for the remaining samples.
        if (Stopping()) {
            series.SetAs("[]");
            return true;
        }
        const ObjectBase::SampleRecord& sample = samples[static_cast<size_t>(positions[p])];
        // Each sample gets a context of its own in which the script files and the counter run
        // afresh, so values one sample left in the globals do not reach the next, and index 0 of
        // the array is this sample's counter.
        qxJSContext cx(runtime, ObjectBase::ScriptErrorReporter, owner);
        ResolveParams params;
        params.cx = &cx;
        params.server = &server;
        params.keptStores = readers.Stores();
        params.sampleId = static_cast<int>(sample.timestampId);
        params.atTime = sample.serverTimestamp;
        if (prefetched) {
            params.mode = kResolvePerSample;
            params.diffFlag = query.mode == kResolveDelta;
            params.variables = prefetch.variables;
            params.rangeStart.SetAs(rangeStart);
            params.rangeEnd.SetAs(rangeEnd);
            // MySQL counters read every value from the table (availability included): no store
            // is opened per sample.
            params.openStores = query.catalog == 0 ? 0 : 1;
        } else {
            params.mode = query.mode;
            params.diffFlag = query.mode == kResolveDelta;
        }
        // Has to exist before the scripts run, as it carries the server, sample and time they are
        // evaluated for, and it lives until the sample's JSON has been taken.
        ResolveMgr resolver(params);
        if (!cx.IsValid() || !mgr->EvaluateScriptFiles(&cx, nullptr, nullptr) ||
            !mgr->EvaluateCounterJS(&cx, query.groupId, query.counterId))
            return false;
        qxJSValue array = cx.LookupProperty(cx.GetGlobalObject(), arrayName);
        if (array.IsVoid()) return false;
        CountersArray counters(&cx, array);
        if (!counters.AppendCounterJSON(0, sample.serverTimestamp, 0, 0, 0, 0, nullptr, 0)) return false;
        // True for all but the first sample handled, so the comma goes in front of the second and
        // later points.
        if (p + 1 != positions.size()) out.Add(",");
        out.Add(counters.GetText());
    }
    out.Add("]");
    series.SetAs(out);
    return true;
}

int Graph::GetGraph() {
    m_bodyKind.SetAs("JSON");
    const int servers = m_request ? m_request->GetParamCount("_server") : 0;
    if (servers == 0) {
        m_body.Add("[]");
        return 1;
    }
    // The message spells the limit out in words of its own, so a change to kMaxServers has to be
    // made in the text too.
    if (servers > kMaxServers) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("");
        m_body.Add("At most 20 servers can be charted at once.");
        return 0;
    }
    std::vector<std::string> names;
    for (int i = 0; i < servers; ++i) {
        const qxString* name = m_request->GetParam("_server", i);
        names.emplace_back(name ? name->GetText() : "");
        // All names are checked before any data is read. One refused server fails the whole
        // request, with the reply CheckServer has written.
        if (!CheckServer(names.back().c_str())) return 0;
    }
    const SeriesQuery query = ReadQuery();
    // Holds what one worker reads and writes. Items sit behind unique_ptr, so the address given to
    // the thread stays fixed, and each reply has a single writer until the join.
    struct WorkItem {
        std::string name;
        ConnectionDetails server;
        int known = 0;
        qxString reply;
        std::thread worker;
    };
    std::vector<std::unique_ptr<WorkItem>> items;
    for (const std::string& name : names) {
        auto item = std::make_unique<WorkItem>();
        item->name = name;
        item->known = g_ConfigMgr && g_ConfigMgr->GetConnectionDetails(name.c_str(), item->server);
        items.push_back(std::move(item));
    }
    // An unknown server contributes an empty series; the others are drawn on workers of their own.
    for (auto& item : items) {
        if (!item->known) continue;
        WorkItem* work = item.get();
        // Counted before the thread starts so that the worker's own decrement cannot come first.
        // If the thread cannot be created, the handler takes the count back and that server ends
        // up with an empty series.
        ++s_liveWorkers;
        try {
            work->worker = std::thread([work, query]() {
                BuildSeries(work->server, query, nullptr, 0, work->reply);
                --s_liveWorkers;
            });
        } catch (...) {
            --s_liveWorkers;
        }
    }
    // Needed before the replies are read and before items is destroyed, because destroying a
    // std::thread that is still joinable ends the process. Unknown servers and failed starts have
    // no thread to join.
    for (auto& item : items)
        if (item->worker.joinable()) item->worker.join();
    // The objects come in the reverse order of the servers named.
    m_body.Add("[");
    // For servers a and b the reply is [{"b":[...]},{"a":[...]}]. A caller has to match the
    // objects by name rather than by position.
    for (size_t i = items.size(); i-- > 0;) {
        const WorkItem& item = *items[i];
        if (i + 1 != items.size()) m_body.Add(",");
        qxString name;
        name.SetAs(item.name.c_str());
        name.EscapeJSON();
        m_body.Add("{\"");
        m_body.Add(name);
        m_body.Add("\":");
        m_body.Add(item.reply.GetLength() ? item.reply.GetText() : "[]");
        m_body.Add("}");
    }
    m_body.Add("]");
    return 1;
}

int Graph::GetGraphForServer() {
    m_bodyKind.SetAs("JSON");
    const char* name = Param("_server");
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(name, server)) {
        qxString message;
        message.Sprintf("Server '%s' not found.", name);
        return Fail(message);
    }
    qxString series;
    // The return value is not needed: a failure shows either as text in m_body, put there by the
    // script error reporter through this, or as an empty series that becomes "[]". For that test
    // to work, nothing may be added to the body before this call.
    BuildSeries(server, ReadQuery(), this, 1, series);
    if (m_body.GetLength()) {  // a script error's report
        m_status.SetAs("FAILURE");
        return 0;
    }
    qxString escaped;
    escaped.SetAs(name);
    escaped.EscapeJSON();
    m_body.Add("[{\"");
    m_body.Add(escaped);
    m_body.Add("\":");
    m_body.Add(series.GetLength() ? series.GetText() : "[]");
    m_body.Add("}]");
    return 1;
}

// Runs prepare in a context on the main heap without a server and appends the JSON of the
// elements of the named array (the first only when firstOnly), comma-joined, between "[" and
// "]". 0 (body untouched) on any failure.
int Graph::DescribeCounters(const std::function<int(CounterMgr&, qxJSContext&)>& prepare, const char* arrayName,
                            int firstOnly) {
    m_bodyKind.SetAs("JSON");
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return 0;
    qxJSContext cx(runtime, ScriptErrorReporter, this);
    ResolveParams params;
    // Only the context is set, without server or sample: the scripts run to describe the counters,
    // not to compute values.
    params.cx = &cx;
    ResolveMgr resolver(params);
    if (!cx.IsValid() || !prepare(*mgr, cx)) return 0;
    qxJSValue array = cx.LookupProperty(cx.GetGlobalObject(), arrayName);
    if (array.IsVoid()) return 0;
    CountersArray counters(&cx, array);
    if (counters.GetLength() == -1) return 0;
    // Collected locally so that m_body stays untouched on failure. Both callers take a non-empty
    // body after a 0 result as a script error's text.
    qxString text;
    text.Add("[");
    const int count = firstOnly ? 1 : counters.GetLength();
    for (int i = 0; i < count; ++i) {
        if (!counters.AppendCounterJSON(i, 0, 0, 0, 1, 0, nullptr, 0)) return 0;
        if (i) text.Add(",");
        text.Add(counters.GetText());
    }
    text.Add("]");
    m_body.Add(text);
    return 1;
}

// Replaces anything already in the body and always returns 0, so a method can end with return
// Fail(message).
int Graph::Fail(const qxString& message) {
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("");
    m_body.SetAs(message);
    return 0;
}

int Graph::GetGraphInfo() {
    const char* gid = Param("_gid");
    const char* cid = Param("_cid");
    const int groupId = atoi(gid), counterId = atoi(cid);
    // Only a monitor counter has a graph: the chart groups' counters are drawn by the
    // dashboards, and an unknown pair describes nothing.
    CounterMgr* counters = CounterMgr::PeekInstance();
    qxString json;
    // Non-numeric or absent ids become 0 and are stopped by the > 0 tests before the counter
    // manager is asked.
    const int known = counters && groupId > 0 && counterId > 0 && counters->GetGroupType(groupId) == 0 &&
                      counters->GetCounterDetailsAsJson(groupId, counterId, json) && json.GetLength() > 0;
    if (known && DescribeCounters(
                     [&](CounterMgr& mgr, qxJSContext& cx) {
                         return mgr.EvaluateScriptFiles(&cx, nullptr, nullptr) &&
                                mgr.EvaluateCounterJS(&cx, groupId, counterId);
                     },
                     "_ALL_COUNTERS", 1))
        return 1;
    // A script error's own text takes precedence over the general message below, which Fail would
    // write over it.
    if (m_body.GetLength()) {  // a script error's report
        m_status.SetAs("FAILURE");
        return 0;
    }
    qxString message;
    // Shows the parameters as sent, not the parsed numbers: _gid=abc is reported as 'abc' rather
    // than 0.
    message.Sprintf("No graph for the counter with _gid '%s' and _cid '%s'.", gid, cid);
    return Fail(message);
}

int Graph::GetProfilerChartsInfo() {
    // Passing 0 for firstOnly describes the whole array, where GetGraphInfo wants just the one
    // counter it evaluated.
    if (DescribeCounters([](CounterMgr& mgr, qxJSContext& cx) { return mgr.EvaluateRealtimeCounters(&cx); },
                         "_REALTIME_COUNTERS", 0))
        return 1;
    if (m_body.GetLength()) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    return Fail(qxString("The realtime counters could not be read. Please check Qorval.log for details."));
}
