// CacheMgr: evaluation jobs of the dashboard counter cache.
#include "collect/cachemgr.h"

#include <atomic>

#include "collect/cachedbmgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "web/objectbase.h"

namespace {

// Turns the counters of one server into a JSON text and keeps the cached snapshot in step with it.
// A request looks up the current record, passes the gate of its mode, runs Evaluate and saves the
// text before it opens the gate again. Evaluate runs the counters in a script context of its own
// and converts the global _ALL_COUNTERS they leave behind. Script errors take a second path: the
// reporter stores them while the evaluation is still running. EvaluateAllCounters shares Evaluate
// but uses neither gate nor store.
const char kSource[] = "cachemgr";
const uint32_t kDefaultGateWaitMs = 60000;

std::atomic<uint32_t> s_gateWaitMs{kDefaultGateWaitMs};
std::atomic<qxJSRuntime*> s_testRuntime{nullptr};
std::atomic<void (*)(int)> s_gateHook{nullptr};

// The gate of a mode; only modes 0, 1 and 6 have one.
qxEvent* Gate(const ConnectionDetails& record, int mode) {
    // Mode numbers are not array indexes: mode 6 uses cacheGates[2]. For a mode without a gate the
    // null return makes the job run without waiting.
    switch (mode) {
        case 0: return record.cacheGates[0];
        case 1: return record.cacheGates[1];
        case 6: return record.cacheGates[2];
        default: return nullptr;
    }
}

}  // namespace

// What the error reporter needs of the evaluation running in its context.
struct CacheMgr::Evaluation {
    // Lives on the stack of Evaluate and owns neither pointer; it is declared before the script
    // context so that it outlives it.
    CacheMgr* owner;
    const ConnectionDetails* record;
    int mode;
    qxString error;
};

CacheMgr::CacheMgr(const ConnectionDetails& server) : m_server(new ConnectionDetails) {
    ConfigMgr::ReplaceConnectionDetails(*m_server, server, 0);
    m_server->cacheMgr = this;
}

CacheMgr::~CacheMgr() {
    // Evaluations started without a stop event test m_cancel, as does the snapshot save.
    m_cancel.Signal();
    m_server->cacheMgr = nullptr;
    delete m_server;
}

const char* CacheMgr::GetServerName() const { return m_server->name.GetText(); }

void CacheMgr::SetGateWaitForTest(uint32_t ms) { s_gateWaitMs.store(ms ? ms : kDefaultGateWaitMs); }

void CacheMgr::SetRuntimeForTest(qxJSRuntime* runtime) { s_testRuntime.store(runtime); }

void CacheMgr::SetGateHookForTest(void (*hook)(int mode)) { s_gateHook.store(hook); }

void CacheMgr::CurrentRecord(ConnectionDetails& out) {
    if (g_ConfigMgr) {
        int count = g_ConfigMgr->GetConnectionCount();
        for (int i = 0; i < count; ++i) {
            // Matching by this pointer instead of by name finds the entry after a rename. A
            // non-matching pass leaves another server's data in out, which the fallback below
            // replaces.
            if (g_ConfigMgr->GetConnectionDetailsByIndex(i, out) && out.cacheMgr == this) return;
        }
    }
    ConfigMgr::ReplaceConnectionDetails(out, *m_server, 0);
}

void CacheMgr::EvaluateForRequest(CacheEvaluationJob& job) {
    ConnectionDetails record;
    CurrentRecord(record);
    qxEvent* gate = Gate(record, job.mode);
    if (void (*hook)(int) = s_gateHook.load()) hook(job.mode);
    // Passing the gate also closes it, so each exit below has to signal it; a job that timed out
    // signals it too.
    if (gate && !gate->WaitAndReset(s_gateWaitMs.load())) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(),
                   "EvaluateForRequest: the cache gate of mode %d stayed closed for %u ms; evaluating anyway",
                   job.mode, s_gateWaitMs.load());
    }
    qxString error;
    if (!Evaluate(record, job.mode, job.stop, job.result, error)) {
        job.result.SetAs(error);
        if (gate) gate->Signal();
        return;
    }
    {
        // The save listens to m_cancel, not to job.stop, so a job stopped after its evaluation
        // succeeded still stores its text. The block closes the database before the ready flag is
        // set and the gate opens.
        CacheDbMgr cache(record, &m_cancel);
        if (cache.IsOpen()) cache.SaveEvaluation(job.result, job.mode, 0, 0);
    }
    if (record.cacheReady) record.cacheReady->store(1);
    if (gate) gate->Signal();
}

int CacheMgr::EvaluateAllCounters(int mode, qxEvent* stop, qxString& out) {
    ConnectionDetails record;
    CurrentRecord(record);
    qxString error;
    return Evaluate(record, mode, stop, out, error);
}

int CacheMgr::Evaluate(const ConnectionDetails& record, int mode, qxEvent* stop, qxString& out, qxString& error) {
    if (!stop) stop = &m_cancel;
    qxJSRuntime* runtime = s_testRuntime.load();
    // The heap a page's evaluation takes: the main heap, or an idle one of the page pool while
    // another thread's script holds it, so that the first requests of several servers after
    // their rounds evaluate side by side instead of one after another.
    if (!runtime) runtime = ObjectBase::GetScriptRuntime(1);
    if (!runtime || stop->Wait(0)) return 0;

    Evaluation evaluation{this, &record, mode, qxString()};
    int ok = 0;
    {
        qxJSContext cx(runtime, ReportEvaluationError, &evaluation);
        ResolveParams params(&cx, record, mode);
        params.stop = stop;  // a busy store read ends with the job
        ResolveMgr resolver(params);
        // From here ok carries the outcome: once it is 0 the remaining steps are skipped, and the
        // context is still torn down in order.
        ok = cx.IsValid() && !stop->Wait(0);
        if (ok) ok = CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, record.group_configuration.GetText(), stop,
                                                                     mode, 0) &&
                     !stop->Wait(0);
        qxJSValue all;
        if (ok) {
            all = cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS");
            ok = !all.IsVoid() && !stop->Wait(0);
        }
        if (ok) {
            CountersArray counters(&cx, all);
            ok = counters.ConvertToJSONText(ObjectBase::GetServerStartTime(&record), record, mode, stop);
            if (ok) out.SetAs(counters.GetText());
        }
    }
    // A stop during the conversion fails the job although out is already filled, so callers must
    // go by the return value.
    if (ok && stop->Wait(0)) ok = 0;
    error.SetAs(evaluation.error);
    if (evaluation.error.GetLength()) {
        // Jobs of different modes pass different gates and can finish together, hence the lock.
        std::lock_guard<std::mutex> guard(m_errorLock);
        m_errorText.SetAs(evaluation.error);
    }
    return ok;
}

void CacheMgr::ReportEvaluationError(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    Evaluation* evaluation = cx ? static_cast<Evaluation*>(cx->GetOwner()) : nullptr;
    if (!evaluation) return;
    qxString text(message ? message : ""), script(report && report->filename ? report->filename : "");
    // Both texts are escaped before they are put between the quotes; a quote in a script message
    // would otherwise end the JSON string early.
    text.EscapeJSON();
    script.EscapeJSON();
    evaluation->error.Sprintf("[{\"Error\":\"%s, Counter:%s\"}]", text.GetText(), script.GetText());
    CacheMgr* owner = evaluation->owner;
    CacheDbMgr cache(*evaluation->record);
    // No stop event is given to this cache object, so the error is stored even for a stopped job.
    // A later successful save of the same mode overwrites it.
    if (cache.IsOpen()) cache.SaveEvaluation(evaluation->error, evaluation->mode, owner->m_dashboardKind, owner->m_timestamp);
}
