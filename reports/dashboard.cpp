// DashBoard: dashboard lists and settings, and the chart series of one server's dashboard over a
// range of samples, cached per sample, counter and mode in the server's cache.data.
#include "reports/dashboard.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "collect/cachedbmgr.h"
#include "reports/chartreaders.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "reports/webobjects.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"
#include "web/readguard.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "dashboard";

// A request's lease of the server's kept readers, reachable through the page's pointer while the
// request runs.
class BoundLease {
public:
    // Publishes the address of the member lease through the caller's pointer, so methods that get
    // no lease as an argument, such as Prefetch and FillMissingMonitors, can still reach the kept
    // readers.
    BoundLease(const ConnectionDetails& server, ChartReaders::Lease*& slot) : m_lease(server), m_slot(slot) {
        m_slot = &m_lease;
    }
    // The body runs before m_lease is destroyed, so the page's pointer never refers to a dead
    // lease. It is set to null and not to its former value, so two of these on one page must not
    // overlap.
    ~BoundLease() { m_slot = nullptr; }
    ChartReaders::Lease& Get() { return m_lease; }
    BoundLease(const BoundLease&) = delete;
    BoundLease& operator=(const BoundLease&) = delete;

private:
    ChartReaders::Lease m_lease;
    ChartReaders::Lease*& m_slot;
};
constexpr int kChartsTab = 16;
constexpr int kDefaultDrawCount = 3600;

// A wait of zero only polls the event and never blocks. A null event counts as not set.
int IsSet(qxEvent* stop) { return stop && stop->Wait(0); }

int Stopping() { return GetApp() && GetApp()->IsStopping(); }

// One element of a sample: its counter id and its chart piece.
struct Element {
    int gid;
    int cid;
    std::string piece;
};

// Requests that find samples of one server's dashboard (side and mode) missing from the cache
// take turns evaluating them: the first evaluates and stores them, the others wait for it and
// then read them from the cache. Many clients asking about a server at once (the first views
// after a new sample, or of a server nobody looked at yet) otherwise each evaluated the same
// samples and wrote the same rows, every write a synchronous commit. A wait ends after
// kTurnWaitMs at the latest; the request then evaluates on its own.
constexpr int kTurnWaitMs = 30000;

// The lock guards busy, which holds the keys being evaluated now. One condition variable serves
// all keys, so a release wakes every waiter and each looks for its own key again.
struct Turns {
    std::mutex lock;
    std::condition_variable freed;
    std::unordered_set<std::string> busy;
};

Turns& EvaluationTurns() {
    static Turns* turns = new Turns;  // never freed: connection workers may use it while the process ends
    return *turns;
}

// Construction ends in one of two states: the key is in busy and m_held is true, or the wait ran
// out and m_held stays false. The destructor removes the key only in the first state, so a request
// that timed out cannot end the turn of the one still evaluating.
class EvaluationTurn {
public:
    explicit EvaluationTurn(std::string key) : m_key(std::move(key)) {
        Turns& t = EvaluationTurns();
        std::unique_lock<std::mutex> guard(t.lock);
        // Fixed once before the loop: wake-ups for other keys do not prolong the wait. The steady
        // clock keeps it independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnWaitMs);
        while (t.busy.count(m_key)) {
            m_waited = true;
            // A timeout alone does not give up: if the key was freed at that same moment, the loop
            // ends and this request takes the turn.
            if (t.freed.wait_until(guard, deadline) == std::cv_status::timeout && t.busy.count(m_key)) return;
        }
        t.busy.insert(m_key);
        m_held = true;
    }
    ~EvaluationTurn() {
        if (!m_held) return;
        Turns& t = EvaluationTurns();
        {
            // The inner block releases the mutex before the notification, so a woken waiter can
            // take it at once.
            std::lock_guard<std::mutex> guard(t.lock);
            t.busy.erase(m_key);
        }
        t.freed.notify_all();
    }
    EvaluationTurn(const EvaluationTurn&) = delete;
    EvaluationTurn& operator=(const EvaluationTurn&) = delete;
    // Another request evaluated the same samples meanwhile: the cache is worth reading again.
    bool Waited() const { return m_waited; }

private:
    std::string m_key;
    // Set as soon as a wait begins, so it is true after a timeout as well.
    bool m_waited = false;
    bool m_held = false;
};

}  // namespace

// Counts evaluated samples across the process, raised by EvaluateDashboardSample and
// FillMissingMonitors. It is atomic because requests run on several threads.
std::atomic<int> DashBoard::s_sampleEvaluations{0};

int DashBoard::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    DashBoard object(request, passThrough);
    // The session has to be known before Dispatch, whose first step checks the user's rights. A
    // request without _action goes on as the empty action, which Dispatch treats like any unknown
    // name.
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    object.Dispatch(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int DashBoardFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return DashBoard::Create(request, passThrough, sessionKey);
}

// Gives the empty string for a missing parameter, never null, so callers can hand the result
// straight to strcasecmp, atoi or strtoll. A missing and an empty parameter are therefore the same
// to them.
const char* DashBoard::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// Replaces whatever the body held and returns 0, so a caller can return the refusal directly. With
// asJsonString the text is put in quotes but not escaped; the callers here use that form for fixed
// texts only, while messages that contain a request's names go out unquoted.
int DashBoard::Refuse(const char* text, int asJsonString) {
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs(asJsonString ? "JSON" : "");
    m_body.Clear();
    if (asJsonString) m_body.Add("\"");
    m_body.Add(text);
    if (asJsonString) m_body.Add("\"");
    return 0;
}

// Takes items already joined by commas and adds the brackets; empty items give []. It appends to
// the body, so the body must be empty when it is called.
int DashBoard::AnswerArray(const qxString& items) {
    m_bodyKind.SetAs("JSON");
    m_body.Reserve(m_body.GetLength() + items.GetLength() + 2);
    m_body.Add("[");
    m_body.Add(items);
    m_body.Add("]");
    return 1;
}

int DashBoard::CheckRights(const char* action) {
    auto refuse = [this](const qxString& message) { return Refuse(message.GetText(), 0); };
    UserMgr users(nullptr, 0);
    // The graph actions always need access to the named server, even when the name is empty. The
    // other actions are tested for it only if they name one.
    const int graph = strcasecmp(action, "MySQLGraph") == 0 || strcasecmp(action, "SystemGraph") == 0;
    const char* server = Param("_servername");
    if (graph || *server) {
        if (!users.HasServerAccessByName(m_sessionKey, server)) {
            qxString message;
            message.Sprintf("Permission denied. User does not have access to server '%s'.", server);
            return refuse(message);
        }
    }
    if (!users.HasTabAccess(m_sessionKey, kChartsTab))
        return refuse(qxString("Permission denied. User does not have dashboard permission."));
    const char* dashboard = Param("_dashboard");
    if (*dashboard) {
        qxString user;
        // A session without a user name is refused like a disabled dashboard. Otherwise only the
        // exact answer "false" refuses.
        if (!g_SessionMgr || !g_SessionMgr->GetUserName(m_sessionKey, user) ||
            strcmp(users.IsDashboardEnabledForUser(user.GetText(), dashboard), "false") == 0) {
            qxString message;
            message.Sprintf("Permission denied. User does not have access to the custom dashboard '%s'.", dashboard);
            return refuse(message);
        }
    }
    return 1;
}

// On refusal CheckRights has already filled in status and body. Action names match in any letter
// case, and a name that matches none falls through to the counter details of group type 2.
int DashBoard::Dispatch(const char* action) {
    if (!CheckRights(action)) return 0;
    if (strcasecmp(action, "GetDashboardColorInfo") == 0) return GetDashboardColorInfo();
    if (strcasecmp(action, "MySQLGraph") == 0) return GetDashboardGraph(0);
    if (strcasecmp(action, "SystemGraph") == 0) return GetDashboardGraph(1);
    if (strcasecmp(action, "GetDashBoardChartDimensions") == 0) return GetDashboardChartDimensions();
    if (strcasecmp(action, "GetAllDashboardNames") == 0) return GetDashBoardNames();
    if (strcasecmp(action, "GetMySQLCounterDetails") == 0) return GetDashboardCounterDetails(1);
    return GetDashboardCounterDetails(2);
}

int DashBoard::GetDashboardColorInfo() {
    static const char* const kNames[8] = {"GraphBackgroundColor1",       "GraphBackgroundColor2",
                                          "GraphCanvasBackgroundColor1", "GraphCanvasBackgroundColor2",
                                          "GraphLineColor1",             "GraphLineColor2",
                                          "GraphLineColor3",             "GraphLineColor4"};
    GraphColorPreferences colors;
    if (g_ConfigMgr) g_ConfigMgr->GetGraphColors(colors);
    // RESPONSE is the empty string; the colours follow it as members of the envelope.
    for (int i = 0; i < 8; ++i) AddEnvelopeMember(kNames[i], colors.colors[i].GetText());
    return 1;
}

int DashBoard::GetDashboardChartDimensions() {
    SetContentType(kTextPlain);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString sizes;
    if (!mgr || !mgr->GetDashboardDimensionsJson(Param("_dashboard"), sizes)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "GetDashboardChartDimensions: failed to get chart dimensions");
        m_status.SetAs("FAILURE");
        return 0;
    }
    return AnswerArray(sizes);
}

int DashBoard::GetDashBoardNames() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    CounterMgr* mgr = CounterMgr::PeekInstance();
    m_body.Add("[");
    if (mgr) mgr->GetDashboardList(m_body, 0);
    m_body.Add("]");
    return 1;
}

int DashBoard::GetDashboardCounterDetails(int groupType) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString out;
    int ok = mgr && mgr->GetDashboardGroupsAsJson(groupType, Param("_dashboard"), out);
    // An empty result still becomes a JSON value; a failure shows in the status and not in the
    // body.
    if (!out.GetLength()) out.SetAs("[]");
    m_body.Add(out);
    if (!ok) m_status.SetAs("FAILURE");
    return ok;
}

// Runs the dashboard's scripts for one sample in a context of its own, reads the global array they
// fill, and appends the elements to out. With forInterface each element becomes an object with its
// own Timestamp; otherwise the elements are sorted, labelled with their counter id and also
// collected in rows for the cache. Every false return comes before the first write to out, so the
// caller's text is then unchanged.
bool DashBoard::EvaluateDashboardSample(CounterEvalRequest& request, int side, int64_t timestampId,
                                        int64_t sampleTime, const char* dashboard, qxEvent* stop, PendingRows* rows,
                                        int forInterface, int groupId, int counterId, qxString& out) {
    ++s_sampleEvaluations;
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr || !request.server) return false;
    // Declared before the resolver, so it is destroyed after it: the resolver's params hold a
    // pointer to this context.
    qxJSContext cx(runtime, ScriptErrorReporter, this);
    ResolveParams params;
    params.cx = &cx;
    params.server = request.server;
    params.mode = request.mode;
    params.diffFlag = request.diffFlag;
    params.sampleId = static_cast<int>(timestampId);
    params.atTime = sampleTime;
    if (request.rangeStart) params.rangeStart.SetAs(*request.rangeStart);
    if (request.rangeEnd) params.rangeEnd.SetAs(*request.rangeEnd);
    params.variables = request.variables;
    params.source = kResolveSourceVariables;
    // The MySQL side reads every value from the prefetched table (availability included), so
    // the per-sample context opens no store; the system side reads its stores.
    params.openStores = side ? 1 : 0;
    params.stop = stop;
    params.keptStores = m_readers ? m_readers->Stores() : nullptr;
    ResolveMgr resolver(params);
    if (!cx.IsValid() || IsSet(stop)) return false;
    // The stop event is tested again after the scripts ran, so values from an evaluation that a
    // stop may have cut short are dropped and never reach the cache.
    if (!mgr->EvaluateDashboardCounters(&cx, side, request.mode, dashboard) || IsSet(stop)) return false;
    qxJSValue array =
        cx.LookupProperty(cx.GetGlobalObject(), side ? "_DASHBOARD_SYSTEM_COUNTERS" : "_DASHBOARD_MYSQL_COUNTERS");
    if (array.IsVoid()) return false;
    CountersArray counters(&cx, array);
    // Must come before the reserve below: -1 converted to size_t would ask for an enormous
    // allocation.
    if (counters.GetLength() == -1) return false;
    std::vector<Element> elements;
    elements.reserve(static_cast<size_t>(counters.GetLength()));
    for (int i = 0; i < counters.GetLength(); ++i) {
        if (IsSet(stop) || !counters.AppendChartJSON(i, stop, forInterface)) return false;
        const int gid = counters.GetLastGID(), cid = counters.GetLastCID();
        // The filter works only if both ids are nonzero. A caller that wants all charts passes 0
        // and 0.
        if (forInterface && groupId && counterId && (gid != groupId || cid != counterId)) continue;
        // Copied by length, because the next AppendChartJSON call produces the next element's text
        // in the same object.
        elements.push_back({gid, cid, std::string(counters.GetText().GetText(), counters.GetText().GetLength())});
    }
    char number[32];
    if (forInterface) {
        for (size_t i = 0; i < elements.size(); ++i) {
            if (i) out.Add(",");
            out.Add("{");
            out.Add(elements[i].piece.c_str(), static_cast<int>(elements[i].piece.size()));
            // Every element names its sample: the lists of the sides and modes are joined into
            // one array, where the first element of a sample is no longer known.
            snprintf(number, sizeof number, "%" PRId64, sampleTime);
            out.Add(",\"Timestamp\":\"");
            out.Add(number);
            out.Add("\"");
            out.Add("}");
        }
        return true;
    }
    // The cache answers a sample's charts in counter id order: the evaluated form is the same,
    // so a reply is byte for byte the same whether a sample was evaluated or read back.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return a.cid < b.cid; });
    // Counters 5 and 9 of a sample at 1700000000 give {"C":"5", piece,"TS":"1700000000"},{"C":"9",
    // piece}. Only the first element carries TS and so marks where a sample begins.
    for (size_t i = 0; i < elements.size(); ++i) {
        const Element& e = elements[i];
        out.Add(i ? ",{\"C\":\"" : "{\"C\":\"");
        out.Append(static_cast<int32_t>(e.cid));
        out.Add("\", ");
        out.Add(e.piece.c_str(), static_cast<int>(e.piece.size()));
        if (i == 0) {
            out.Add(",\"TS\":\"");
            out.Append(sampleTime);
            out.Add("\"");
        }
        out.Add("}");
        if (rows) {
            // The row keeps the bare piece, without the C and TS members written around it in the
            // reply. The four vectors grow together, so one index describes one row.
            rows->times.push_back(sampleTime);
            rows->gids.push_back(e.gid);
            rows->cids.push_back(e.cid);
            rows->values.push_back(e.piece);
        }
    }
    return true;
}

// Nothing to store counts as success. A null kept makes the function open a cache manager of its
// own, which closes when it returns.
int DashBoard::StoreResolvedMonitors(const ConnectionDetails& server, int mode, const PendingRows& rows,
                                     CacheDbMgr* kept) {
    if (!rows.Size()) return 1;
    std::unique_ptr<CacheDbMgr> own;
    CacheDbMgr* cache = kept;
    if (!cache) {
        own = std::make_unique<CacheDbMgr>(server, nullptr, 1);
        cache = own.get();
    }
    if (!cache->IsOpen()) return 0;
    // The list only borrows the text pointers of rows, so rows must stay unchanged until the
    // insert has returned.
    std::vector<ResolvedMonitorRow> list(rows.Size());
    for (size_t i = 0; i < rows.Size(); ++i)
        list[i] = {rows.times[i], rows.gids[i], rows.cids[i], rows.values[i].c_str()};
    return cache->InsertResolvedMonitors(mode, list.data(), list.size());
}

// Reads the values of the whole range in one go, for the listed charts only, so that evaluating
// the single samples can draw on request.variables. The request keeps pointers to both range
// strings and to m_server: the caller's strings must live as long as the request is used.
int DashBoard::Prefetch(int side, const qxString& rangeStart, const qxString& rangeEnd, const qxDictionary& charts,
                        qxEvent* stop, CounterEvalRequest& request) {
    request.server = &m_server;
    request.mode = m_mode;
    request.diffFlag = m_mode;
    request.rangeStart = &rangeStart;
    request.rangeEnd = &rangeEnd;
    request.source = kResolveSourceVariables;
    request.variableMode = 2;
    request.keptStores = m_readers ? m_readers->Stores() : nullptr;
    return EvaluateCountersInRange(side, request, 0, stop, &charts, 1);
}

// Handles charts that the cache lacks while it has others, for instance 2 of a dashboard's 5: only
// those 2 are evaluated for the samples and stored. Every path returns the number of charts, even
// when nothing could be done, because the caller uses it as the mark of a complete sample and
// evaluates what is still incomplete itself.
int DashBoard::FillMissingMonitors(int side, const char* dashboard, qxDictionary& charts,
                                   const ObjectBase::SampleRecord* samples, int count, CacheDbMgr& cache) {
    const int keys = charts.Count();
    qxDictionary missing(0, qxDictionary::DeleteEntry);
    if (!cache.IsOpen()) return keys;
    std::vector<int64_t> times(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) times[static_cast<size_t>(i)] = samples[i].serverTimestamp;
    if (!cache.GetResolvedMonitorIds(m_mode, charts, times.data(), count, missing, nullptr)) return keys;
    // None missing, or all of them: the series evaluates and caches whole samples.
    if (missing.Count() == 0 || missing.Count() >= keys) return keys;
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxJSRuntime* runtime = GetScriptRuntime(1);
    if (!mgr || !runtime) return keys;
    qxString rangeStart, rangeEnd;
    // Samples are ordered newest first, so the last one starts the range and the first one ends
    // it. This needs at least one sample, which the caller has checked.
    rangeStart.Append(samples[count - 1].serverTimestamp);
    rangeEnd.Append(samples[0].serverTimestamp);
    CounterEvalRequest request;
    Prefetch(side, rangeStart, rangeEnd, missing, nullptr, request);
    PendingRows rows;
    for (int i = count - 1; i >= 0; --i) {
        ++s_sampleEvaluations;
        qxJSContext cx(runtime, ScriptErrorReporter, this);
        ResolveParams params;
        params.cx = &cx;
        params.server = &m_server;
        params.mode = m_mode;
        params.diffFlag = m_mode;
        params.sampleId = static_cast<int>(samples[i].timestampId);
        params.atTime = samples[i].serverTimestamp;
        params.rangeStart.SetAs(rangeStart);
        params.rangeEnd.SetAs(rangeEnd);
        params.variables = request.variables;
        params.source = kResolveSourceVariables;
        params.keptStores = m_readers ? m_readers->Stores() : nullptr;
        ResolveMgr resolver(params);
        if (!cx.IsValid() || !mgr->EvaluateScriptFiles(&cx, nullptr, nullptr) ||
            !mgr->EvaluateCounterList(&cx, missing, nullptr))
            break;
        qxJSValue array =
            cx.LookupProperty(cx.GetGlobalObject(), side ? "_DASHBOARD_SYSTEM_COUNTERS" : "_DASHBOARD_MYSQL_COUNTERS");
        if (array.IsVoid()) continue;
        CountersArray counters(&cx, array);
        bool ok = true;
        for (int e = 0; ok && e < counters.GetLength(); ++e) {
            if (!counters.AppendChartJSON(e, nullptr, 0)) {
                ok = false;
                break;
            }
            rows.times.push_back(samples[i].serverTimestamp);
            rows.gids.push_back(counters.GetLastGID());
            rows.cids.push_back(counters.GetLastCID());
            rows.values.emplace_back(counters.GetText().GetText(), counters.GetText().GetLength());
        }
        if (!ok) break;
    }
    (void)dashboard;
    // The result is not needed: if the store fails, the samples stay incomplete in the cache and
    // the series evaluates them.
    StoreResolvedMonitors(m_server, m_mode, rows, m_readers ? m_readers->Cache() : nullptr);
    return keys;
}

// Takes any text in the body as a script error's report. It can therefore be asked only while the
// request has written nothing there itself, which is why results are gathered in separate strings
// until the end.
int DashBoard::ScriptFailure() {
    // The error reporter has put a script error's report into the body: it is the answer.
    if (!m_body.GetLength()) return 0;
    m_status.SetAs("FAILURE");
    return 1;
}

// Fills m_server and sets the reply's type even when the lookup fails. The callers go on reading
// their parameters and only then decide how to answer an unknown server.
int DashBoard::ResolveServer(const char* name) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_serverName.SetAs(name);
    if (g_ConfigMgr && g_ConfigMgr->GetConnectionDetails(name, m_server)) return 1;
    m_status.SetAs("FAILURE");
    qxLogError(kSource, __LINE__, -1, name, "GetDashboardGraph: Unable to resolve graph details for connection '%s'", name);
    return 0;
}

int DashBoard::RefuseUnknownServer() {
    qxString message;
    message.Sprintf("Server '%s' not found.", m_serverName.GetText());
    return Refuse(message.GetText(), 0);
}

int DashBoard::GetDashboardGraph(int side) {
    const int answered = DrawDashboardGraph(side);
    // Every reply carries a value: a path that wrote nothing answers an empty list, as a failed
    // read does.
    if (!m_body.GetLength()) {
        m_bodyKind.SetAs("JSON");
        m_body.Add("[]");
    }
    return answered;
}

// Lists the samples, finds the dashboard's charts, fills in single missing charts, and then builds
// the series oldest first from cached text, evaluating only what the cache does not hold
// completely. New values are stored for the next request. A count request ends right after the
// samples were looked up.
int DashBoard::DrawDashboardGraph(int side) {
    const int known = ResolveServer(Param("_servername"));
    const char* dashboard = Param("_dashboard");
    const char* from = Param("_from");
    const char* to = Param("_to");
    // Mode 0 is chosen only by _alltime=1; a missing or different value gives mode 1.
    m_mode = strcasecmp(Param("_alltime"), "1") == 0 ? 0 : 1;
    const int getCount = strcasecmp(Param("_getcount"), "1") == 0;
    int drawCount = atoi(Param("_drawgraphshowcollectioncount"));
    // atoi yields 0 for missing or non-numeric text, so this also covers those and keeps the array
    // size below positive.
    if (drawCount <= 0) drawCount = kDefaultDrawCount;

    if (!known) return RefuseUnknownServer();
    qxEvent* stop = m_server.stopEvents[0];
    // Leaves with an empty body, which GetDashboardGraph turns into an empty list.
    if (IsSet(stop)) return 1;
    // The server's files kept open from request to request, when the pool has a set to lend.
    BoundLease bound(m_server, m_readers);
    ChartReaders::Lease& readers = bound.Get();
    // A failed reply carries no reason; the log says which step failed.
    auto fail = [this](const char* why) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetDashboardGraph: %s", why);
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add("[]");
        return 0;
    };

    // The samples, newest first.
    std::unique_ptr<SampleRecord[]> owned;
    // Points into the array that owned holds, whichever branch fills it, so the early returns free
    // it.
    SampleRecord* samples = nullptr;
    int count = 0;
    {
        // The entry's lock is held only while the samples are read, not during the evaluation,
        // which can take much longer.
        ReadGuard guard(m_server.entryLock);
        if (*from && *to) {
            const int64_t fromTime = strtoll(from, nullptr, 10), toTime = strtoll(to, nullptr, 10);
            if (getCount) {
                const int64_t n =
                    GetTrendTimeStampIdCount(side, &m_server, qxString(""), fromTime, toTime, 0, readers.Samples(side));
                // The reply is one less than the number found: 61 answers 60.
                m_body.Append(n - 1);
                return 1;
            }
            samples = GetTrendSampleDetails(side, &m_server, fromTime, toTime, qxString(""), count, 0,
                                            readers.Samples(side));
            owned.reset(samples);
        } else {
            // Without a range: the newest samples, as many as the page draws.
            owned.reset(new SampleRecord[static_cast<size_t>(drawCount)]());
            samples = owned.get();
            // The function's result is one below the number of samples: 59 means 60, and -1
            // becomes 0 and ends in the branch for no samples. The count reply takes the 1 off
            // again.
            count = GetSamplingCountDetails(side, &m_server, 0, samples, drawCount, 0, readers.Samples(side), 1, 0,
                                            stop, 0, 0, 0, 0) + 1;
            if (getCount) {
                m_body.Append(static_cast<int64_t>(count - 1));
                return 1;
            }
        }
    }
    if (!samples || count <= 0) {
        // A server without host figures has no system samples to read: not an error.
        const int hostFigures = m_server.is_sshneeded == 1 && strcasecmp(m_server.server_os.GetText(), "other") != 0;
        if (side && !hostFigures) {
            // Answers like fail but writes no log line, since this is an expected state of such a
            // server.
            m_status.SetAs("FAILURE");
            m_body.Clear();
            m_body.Add("[]");
            return 0;
        }
        return fail("no samples could be read");
    }

    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxDictionary charts(0, qxDictionary::DeleteEntry);
    qxString chartList;
    if (!mgr) return fail("no counter definitions");
    int found = side ? mgr->GetDashboardSystemCharts(m_mode, dashboard, charts, chartList)
                     : mgr->GetDashboardMySQLCharts(m_mode, dashboard, charts, chartList);
    if (!found) return fail("the dashboard's charts could not be read");
    // A dashboard without charts on this side is a success with an empty list.
    if (charts.Count() == 0) {
        m_body.Add("[]");
        return 1;
    }
    // One reader of cache.data serves the request's reads of it: the lease's, else one of the
    // request's own, closed before the evaluation.
    std::unique_ptr<CacheDbMgr> ownCache;
    // Opens the request's own reader only when it is first needed. After readCached has closed it,
    // the next call opens a new one, so a second read works the same way.
    auto cacheReader = [&]() -> CacheDbMgr* {
        if (CacheDbMgr* kept = readers.Cache()) return kept;
        if (!ownCache) ownCache = std::make_unique<CacheDbMgr>(m_server, nullptr, 1);
        return ownCache.get();
    };
    const int keys = FillMissingMonitors(side, dashboard, charts, samples, count, *cacheReader());

    qxString rangeStart, rangeEnd;
    rangeStart.Append(samples[count - 1].serverTimestamp);
    rangeEnd.Append(samples[0].serverTimestamp);
    {
        ReadGuard guard(m_server.entryLock);
        if (IsSet(stop)) return fail("the server is stopping");
    }
    qxDictionary cached(0, qxDictionary::DeleteEntry);
    // A sample is complete when its entry holds at least as many values as there are charts: with
    // 6 charts, an entry of 5 counts as missing. The key is the sample's server timestamp in
    // decimal. The returned pointer refers into cached and is valid until the next readCached
    // clears it.
    auto complete = [&](int i) -> const ResolvedMonitorValues* {
        char key[32];
        snprintf(key, sizeof key, "%" PRId64, samples[i].serverTimestamp);
        auto* entry = static_cast<ResolvedMonitorValues*>(cached.Find(key));
        return entry && entry->count >= keys && entry->text.GetLength() ? entry : nullptr;
    };
    qxString output;
    int incomplete = -1;
    // The cached pieces of the range, oldest first, up to the first sample that is not complete
    // there (incomplete, else -1). 0 when the cache cannot be read; -1 when the server stops.
    auto readCached = [&]() -> int {
        CacheDbMgr* cache = cacheReader();
        cached.Clear();
        const int read = cache->IsOpen() &&
                         cache->GetResolvedMonitorValues(m_mode, side, cached, rangeStart, rangeEnd, chartList);
        ownCache.reset();
        if (!read) return 0;
        output.Clear();
        // Only an estimate to avoid repeated growth: 60 samples of 6 charts reserve 34560 bytes.
        // Longer pieces still fit, as the string grows.
        output.Reserve(static_cast<size_t>(count) * static_cast<size_t>(keys) * 96);
        // Has to be reset, because the function may run twice and the second read can find every
        // sample complete.
        incomplete = -1;
        ReadGuard guard(m_server.entryLock);
        for (int i = count - 1; i >= 0; --i) {
            if (IsSet(stop)) return -1;
            // Leaves incomplete at -1, so the pieces gathered so far become the answer and no
            // evaluation is started while the process ends.
            if (Stopping()) break;
            const ResolvedMonitorValues* entry = complete(i);
            if (!entry) {
                incomplete = i;
                break;
            }
            if (output.GetLength()) output.Add(",");
            output.Add(entry->text);
        }
        return 1;
    };
    auto readFailure = [&](int read) {
        return fail(read < 0 ? "the server is stopping" : "the cached values could not be read");
    };
    int read = readCached();
    if (read <= 0) return readFailure(read);
    std::unique_ptr<EvaluationTurn> turn;
    if (incomplete >= 0) {
        // The key joins directory, side, mode and dashboard, such as /data/s1|m|1|Main. Requests
        // that differ in any of them do not wait for each other.
        turn = std::make_unique<EvaluationTurn>(m_server.directoryPath.GetText() + std::string(side ? "|s|" : "|m|") +
                                                std::to_string(m_mode) + "|" + dashboard);
        // After a wait the other request has probably stored the samples, so the cache is read
        // again. That rebuilds output and incomplete from the start.
        if (turn->Waited() && (read = readCached()) <= 0) return readFailure(read);
    }
    // Tested a second time because the read after the wait may have found everything complete.
    if (incomplete >= 0) {
        qxString from2;
        // The values are fetched from the first incomplete sample on; the older ones are already
        // in output.
        from2.Append(samples[incomplete].serverTimestamp);
        CounterEvalRequest request;
        if (!Prefetch(side, from2, rangeEnd, charts, stop, request))
            return fail("the samples' values could not be read");
        PendingRows rows;
        // Continues where readCached stopped. With five samples of which 4, 3 and 1 are cached,
        // output already holds 4 and 3; the loop evaluates 2, copies 1 from the cache and
        // evaluates 0.
        for (int i = incomplete; i >= 0; --i) {
            if (output.GetLength()) output.Add(",");
            const ResolvedMonitorValues* entry = complete(i);
            if (entry) {
                output.Add(entry->text);
                continue;
            }
            // On failure a script's report is kept as the answer; fail would overwrite it, so it
            // is called only when there is none. The turn is released by its destructor.
            if (!EvaluateDashboardSample(request, side, samples[i].timestampId, samples[i].serverTimestamp, dashboard,
                                         stop, &rows, 0, 0, 0, output))
                return ScriptFailure() ? 0 : fail("a sample could not be evaluated");
        }
        // Stored before the turn is given up, so that the waiting requests find the rows when they
        // read the cache again.
        StoreResolvedMonitors(m_server, m_mode, rows, readers.Cache());
        turn.reset();
    }
    // A script can report an error although its evaluation succeeded. The report then stands as
    // the reply, and the list must not be appended to it.
    if (ScriptFailure()) return 0;
    return AnswerArray(output);
}

int DashBoard::GetDashboardGraph(int side, int forInterface, int mode, qxString* out) {
    const int answered = ChartValues(side, forInterface, mode, out);
    // GetChartValues always answers a value: a path that could not compute one says so.
    if (!out && !m_body.GetLength()) {
        Refuse("The chart values could not be computed. Please check Qorval.log for details.", 0);
        return 0;
    }
    return answered;
}

// Serves two callers. With a null out it answers one counter into the body and takes side and mode
// from that counter's definition. With out set it leaves the list of the given side and mode
// there, for GetAllChartsValues to join, and most failures are then just a 0 with no text.
int DashBoard::ChartValues(int side, int forInterface, int mode, qxString* out) {
    (void)forInterface;
    const int known = ResolveServer(Param("_server"));
    const char* dashboard = Param("_dashboard");
    const char* start = Param("_starttime");
    const char* end = Param("_endtime");
    const int getCount = strcasecmp(Param("_getcount"), "1") == 0;
    const int single = out == nullptr;  // GetChartValues
    auto failWith = [this](const char* text) { return Refuse(text, 1); };

    // For a joined call the FAILURE status set by ResolveServer is the only sign of the unknown
    // server.
    if (!known) return single ? RefuseUnknownServer() : 0;
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) return 0;
    int groupId = 0, counterId = 0;
    if (single) {
        if (!mgr->IsDashboardExists(dashboard)) return failWith("The given _dashboard name is invalid.");
        groupId = atoi(Param("_group_id"));
        counterId = atoi(Param("_counter_id"));
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(groupId, counterId, properties);
        // The mere presence of the ChartValue property selects mode 0; its content is not looked
        // at. The side passed in stays unless the counter's group is the system one.
        mode = properties.Find("ChartValue") ? 0 : 1;
        auto* group = static_cast<qxString*>(properties.Find("Group"));
        if (group && group->EqualsNoCase("Dashboard System")) side = 1;
    }
    m_mode = mode;

    int64_t fromTime, toTime;
    if (!*start && !*end) {
        // The last collection interval.
        toTime = static_cast<int64_t>(time(nullptr));
        // With an interval of 300 seconds and a current time of 1700000000, the range starts at
        // 1699999700.
        fromTime = toTime - m_server.capture_interval;
    } else if (!*start || !*end) {
        return failWith("_starttime or _endtime cannot be empty.!!!!");
    } else {
        fromTime = strtoll(start, nullptr, 10);
        toTime = strtoll(end, nullptr, 10);
    }
    qxEvent* stop = m_server.stopEvents[0];
    if (IsSet(stop)) return 0;
    BoundLease bound(m_server, m_readers);
    ChartReaders::Lease& readers = bound.Get();

    std::unique_ptr<SampleRecord[]> owned;
    int count = 0;
    {
        ReadGuard guard(m_server.entryLock);
        if (getCount) {
            qxString& target = single ? m_body : *out;
            target.Append(
                GetTrendTimeStampIdCount(side, &m_server, qxString(""), fromTime, toTime, 0, readers.Samples(side)) - 1);
            return 1;
        }
        owned.reset(
            GetTrendSampleDetails(side, &m_server, fromTime, toTime, qxString(""), count, 0, readers.Samples(side)));
    }
    const SampleRecord* samples = owned.get();
    if (!samples || count <= 0)
        return single ? failWith("There is no chart data available for the given time frame.") : 0;

    qxDictionary charts(0, qxDictionary::DeleteEntry);
    qxString chartList;
    if (single) {
        // The counter must be one of the dashboard's charts of its side; it is then the only one.
        int listed = 0;
        qxString list;
        if ((groupId == 23 || groupId == 24) && mgr->GetDashboardChartList(dashboard, side, list)) {
            for (const std::string& id : CounterMgr::SplitList(list.GetText(), ',')) {
                const size_t first = id.find_first_not_of(" \t");
                // A blank entry is skipped first, because atoi would read it as 0 and match a
                // counter id of 0.
                if (first != std::string::npos && atoi(id.c_str() + first) == counterId) listed = 1;
            }
        }
        if (!listed) return failWith("Invalid _group_id or _counter_id.!!!!");
        chartList.Append(static_cast<int32_t>(counterId));
    }
    const int found = side ? mgr->GetDashboardSystemCharts(m_mode, dashboard, charts, chartList)
                           : mgr->GetDashboardMySQLCharts(m_mode, dashboard, charts, chartList);
    if (!found) {
        if (out) out->Clear();
        return 0;
    }
    if (charts.Count() == 0) {
        if (single) m_body.Add("[]");
        return 1;
    }
    // This path passes no rows and stores nothing itself, but a cache that cannot be opened still
    // ends it. The manager opened for the test closes with the block.
    if (!readers.Cache()) {
        CacheDbMgr cache(m_server, nullptr, 1);
        if (!cache.IsOpen()) return 0;
    }
    qxString rangeStart, rangeEnd;
    rangeStart.Append(samples[count - 1].serverTimestamp);
    rangeEnd.Append(samples[0].serverTimestamp);
    CounterEvalRequest request;
    if (!Prefetch(side, rangeStart, rangeEnd, charts, stop, request)) return 0;
    qxString joined, sample;
    // Goes from the oldest sample to the newest. Each one is built in its own string, so a sample
    // in which the filter matched no element adds neither text nor a stray comma.
    for (int i = count - 1; i >= 0; --i) {
        sample.Clear();
        if (!EvaluateDashboardSample(request, side, samples[i].timestampId, samples[i].serverTimestamp, dashboard, stop,
                                     nullptr, 1, single ? groupId : 0, single ? counterId : 0, sample)) {
            // Only sets the status when a script left a report; the result is 0 with or without
            // one.
            ScriptFailure();
            return 0;
        }
        if (!sample.GetLength()) continue;
        if (joined.GetLength()) joined.Add(",");
        joined.Add(sample);
    }
    if (!single) {
        out->SetAs(joined);
        return 1;
    }
    return AnswerArray(joined);
}

// Calls the series once per side and mode and joins the lists into one array, in the order of
// kCalls. With _getcount each list is a single number, so the reply holds up to four numbers.
int DashBoard::GetAllChartsValues() {
    SetContentType(kTextPlain);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr || !mgr->IsDashboardExists(Param("_dashboard"))) return Refuse("The given _dashboard name is invalid.", 0);
    // Refuses when exactly one of the two times is given. Both empty is allowed and means the last
    // collection interval. The test comes before the loop because ChartValues would otherwise
    // write this refusal into the body on each call.
    if (!*Param("_starttime") != !*Param("_endtime")) return Refuse("_starttime or _endtime cannot be empty.!!!!", 1);
    static const int kCalls[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // side, mode
    qxString joined, list;
    for (const auto& call : kCalls) {
        list.Clear();
        // The result is not looked at: a call that failed leaves its list empty and is passed
        // over, while any FAILURE it put into the status remains.
        GetDashboardGraph(call[0], 1, call[1], &list);
        if (!list.GetLength()) continue;
        if (joined.GetLength()) joined.Add(",");
        joined.Add(list);
    }
    // A script error's report, put into the body by the error reporter, is the answer.
    if (ScriptFailure()) return 0;
    AnswerArray(joined);
    // A call may have set the status although the array was written, as for an unknown server,
    // where the body is [] and the result 0.
    return m_status.EqualsNoCase("FAILURE") ? 0 : 1;
}
