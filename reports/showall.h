// ShowAll: the web object of the monitors page. For one server it answers every enabled monitor
// (the counters of the enabled monitor groups) in one evaluation mode: the current, delta and
// base-time answers come from the server's cache.data as the cache evaluation stored them (a
// request on an empty cache evaluates and stores them); the history answers and the CSV report
// evaluate afresh. It also lists the monitor groups, gives one counter's definition and flushes
// the server's status counters (moving its base time). The JSON interface builds one for its
// actions GetAllMonitorsValues and GetMonitorValue.
//
// Every request that reads a server's stores counts itself in with ServerUse for its duration.
// The cache path's reads (the stored evaluation in cache.data, the newest sample's time in
// mysql.data and system.data) go through a reader set of the server kept open between requests
// (ChartReaders, shared with the chart requests), so a request opens no store file the rounds
// keep open; a request that gets no set opens its own connections as before.
// One object per request on the connection thread's stack.
//
// Evaluation modes: 0 current values, 1 differences of the last two collections, 3 a time range,
// 5 up to a point in time, 6 since the server's base time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reports/chartreaders.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class ServerUse;
class qxEvent;

class ShowAll : public ObjectBase {
public:
    // Output forms of the evaluation.
    enum { kCsv = 0, kJson = 3 };

    ShowAll(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory: builds the object, keeps the session key, runs the action and
    // answers (ExportAsCSV writes its own reply). Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the page action (any letter case) after the Monitors tab check; an unknown action
    // leaves the empty success reply. 1 when it succeeded.
    int HandleAction(const char* action);

    // ---- page actions --------------------------------------------------------------------------
    // InnerHtmlForServer (form kJson) and ExportAsCSV (form kCsv).
    int GetServerMonitors(int form);
    int GetGroups();
    int GetCounterDetails();
    int FlushServerStatus();

    // ---- the JSON interface's actions (form kJson; the interface sends the reply) -------------
    // Modes 0 ("current"), 1 ("delta", merged into the current array) and 6 ("basetime") answer
    // the evaluation the monitors page keeps in cache.data (see AnswerFromCache) in the
    // interface's form, so requests between two rounds share one evaluation.
    int GetAllMonitorsValues(int form);
    int GetMonitorValue(int form);

    // Evaluates the enabled monitors of server in mode (or, with groupId and counterId, that one
    // counter) in a context of its own on the main script heap. Form kJson gives the array text
    // (long key names when forInterface), form kCsv the report: its header and the counter rows.
    // from and to: the range (mode 3) or the to time (mode 5) as Unix seconds. 1, or 0 with the
    // status FAILURE (a script error's report in the body, kind JSON).
    int EvaluateMonitors(const ConnectionDetails& server, int mode, int form, const char* from, const char* to,
                         int forInterface, int groupId, int counterId, qxString& out);

    // The merged CSV report of the two reports of ExportAsCSV (the rows of second, each with the
    // Uptime part of the same row of first where second has one).
    static void MergeCsvReports(const qxString& first, const qxString& second, qxString& out);
    // The page's stored evaluation (short key names, every property) as the JSON interface
    // answers a fresh evaluation of the same mode: the properties it keeps under their long
    // names, no separator rows, AlertStatus and AlertCondition, each element's CaptureInterval
    // (0: none). false when stored is no array of objects.
    static bool StoredToInterfaceForm(const std::string& stored, int captureInterval, qxString& out);
    // Its two steps: the elements without their closing brace, then the array of them, each
    // closed with its CaptureInterval (0: none).
    static bool StoredToInterfaceElements(const std::string& stored, std::vector<std::string>& elements);
    static void JoinInterfaceElements(const std::vector<std::string>& elements, int captureInterval, qxString& out);
    // Forgets the JSON interface's kept forms (a server's stored evaluation of one mode, rewritten
    // for the interface) that no request used for idleMs; how many.
    static size_t ReleaseIdleInterfaceForms(int64_t idleMs);
    // How many kept forms there are (tests).
    static size_t KeptInterfaceFormsForTest();
    // The mode of a _showtype (exact comparison); unknown texts are 0.
    static int ModeOfShowType(const char* type);
    // The cache-miss wait of a request, in milliseconds: INI Report_wait_seconds unless a test
    // sets another (0 restores the setting).
    static void SetReportWaitForTest(uint32_t ms);
    static uint32_t GetReportWaitMs();

    // Set by the JSON interface: the reply is sent by the interface; the actions read _server.
    int m_replySent = 0;

    static const char kUnknownServerText[];
    static const char kTooLongText[];

private:
    const char* Param(const char* name);
    // The answer of a snapshot or evaluation text of the cache path.
    void AnswerCacheText(const qxString& text, int errorPrefixLength);
    // The cache path of modes 0, 1 and 6 (the server counted in). 1 when answered.
    int AnswerFromCache(ConnectionDetails& server, qxEvent* stop, int mode);
    // Milliseconds until the server's next collection (ObjectBase::GetTimeToNextCollection),
    // read through the request's reader set when it has one.
    int64_t TimeToNextCollection(const ConnectionDetails& server);
    // The interface's form of the cache path's text of the mode into out. 1; else 0 with the
    // failure in the reply (a script error's report, the wait's time-out) or nothing for a stop.
    int InterfaceValuesFromCache(ConnectionDetails& server, qxEvent* stop, int mode, qxString& out);
    // Waits until the gate is set: 1, 0 when the stop event is set, -1 after deadline (steady
    // clock milliseconds).
    static int WaitForGate(qxEvent* gate, qxEvent* stop, int64_t deadline);
    int ExportCsv(ConnectionDetails& server, int mode);
    void AnswerUnknownServer(const char* name);
    // Counts the request in on the named server (after the session's server access when
    // checkAccess). 1 when it may go on; else 0 with the unknown-server reply (when
    // answerUnknown) or the rebuild refusal set, or nothing for a server being changed.
    // "GetCollectionProblems": what the server's collection could not read lately, for the
    // monitors shown as "(n/a)": [{"Part":"pidfile","Catalog":"System","Text":"...","Monitors":
    // ["Host\nMySQL resident memory",...]},...], Monitors those whose scripts read what the part
    // leaves unread; a server not monitored as a replica adds "not a replica" for the monitors
    // that read the replica status.
    int GetCollectionProblems();
    int UseServer(ServerUse& use, const char* name, int answerUnknown, int checkAccess);
    int UpdateBaseTime(ConnectionDetails& server, int64_t time);
    int CanSeeServer(const char* name);

    static std::atomic<uint32_t> s_reportWaitMs;
    // The request's reader set of the server (null: each read opens its own connection).
    ChartReaders::Lease* m_readers = nullptr;
};
