// CacheMgr: the dashboard counter cache of one monitored server, owned by the server's runtime
// part (made when the server is loaded or added, kept across edits, freed with the entry). An
// evaluation job evaluates every counter of the server in one mode on the main script heap, on
// the caller's thread, and stores the JSON text as the server's snapshot of that mode in
// cache.data.
//
// Each job takes the server's current record out of the list (the entry that owns this
// object), so renames and new settings reach the next evaluation. Jobs of one server and mode
// pass the server's cache gate of that mode one at a time: a job closes the gate as it passes
// and opens it when done; the collection threads and the notifier's workers open it too. A gate
// left closed lets a job through after a bounded wait (logged).
#pragma once

#include <cstdint>
#include <mutex>

#include "src/qxstring.h"
#include "src/qxthread.h"

class ConnectionDetails;
class qxJSContext;
class qxJSRuntime;
struct qxJSErrorReport;

class CacheMgr;

// One evaluation request: the object, the mode (0 current values, 1 differences of the last two
// collections, 6 since the base time) and an optional stop event. The result is the JSON text,
// or the last reported error text ([{"Error":...}]; empty when none) when the job failed.
struct CacheEvaluationJob {
    CacheMgr* cacheMgr = nullptr;
    qxString result;
    int mode = 0;
    qxEvent* stop = nullptr;
};

class CacheMgr {
public:
    explicit CacheMgr(const ConnectionDetails& server);
    virtual ~CacheMgr();
    CacheMgr(const CacheMgr&) = delete;
    CacheMgr& operator=(const CacheMgr&) = delete;

    // The name the server had when this object was made.
    const char* GetServerName() const;

    // Runs the job (see CacheEvaluationJob): waits for the gate of its mode, evaluates, stores
    // the text in the snapshot row's column of the mode and sets the server's cache-ready flag.
    // A failed or stopped evaluation stores nothing.
    void EvaluateForRequest(CacheEvaluationJob& job);
    // Evaluates every counter of the server's current record in that mode into out (no gate,
    // nothing stored). stop null: the object's own cancel event. 1 or 0.
    int EvaluateAllCounters(int mode, qxEvent* stop, qxString& out);
    // The error reporter of the evaluation contexts: builds [{"Error":"<message>, Counter:<script>"}]
    // (both texts JSON-escaped), keeps it as the evaluation's error text and stores it in the
    // snapshot row's column of the evaluation's mode.
    static void ReportEvaluationError(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

    // The longest wait for a closed gate, 60000 ms unless a test sets another (0 restores it).
    static void SetGateWaitForTest(uint32_t ms);
    // The heap evaluations use instead of the application's main heap (null restores it).
    static void SetRuntimeForTest(qxJSRuntime* runtime);
    // Called with the job's mode right before a job waits for its gate (null: nothing).
    static void SetGateHookForTest(void (*hook)(int mode));

private:
    struct Evaluation;
    // The record of the list entry that owns this object, or the copy taken at construction.
    void CurrentRecord(ConnectionDetails& out);
    int Evaluate(const ConnectionDetails& record, int mode, qxEvent* stop, qxString& out, qxString& error);

    int m_timestamp = 0;      // reported errors go to the snapshot row
    int m_dashboardKind = 0;
    ConnectionDetails* m_server;  // the record at construction (shares its runtime part)
    qxEvent m_cancel;
    std::mutex m_errorLock;
    qxString m_errorText;  // the last error text reported
};
