// Trend: the web object of the trend-report page. It draws one counter's history over a time
// range for up to 20 servers: for every stored sample of the range it evaluates the counter as
// it stood at that sample, and answers that series, or one point per local calendar period
// (minute, hour, day, week, month, year) whose value is the group function (Sum, Avg, Min, Max,
// Count) over the period's per-collection values. A second action counts the points first. The JSON interface builds one for its action GetMonitorTrendValues.
//
// One worker thread per server, each counted into its server with ServerUse; the request
// thread starts them, joins them all and only then answers. One object per request on the
// connection thread's stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/connectiondetails.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class Trend : public ObjectBase {
public:
    static constexpr int kMaxServers = 20;

    Trend(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // "Show" and "GetCount" (any letter case) after the Monitors tab check; any other action
    // does nothing.
    int HandleAction(const char* action);

    // The series of the _server values, in reverse order of the request: [{"<name>":[...]},...].
    // forInterface 1: the JSON interface's parameter names and long key names.
    int Show(int forInterface);
    // The number of points Show would give, summed over the servers.
    int GetCount();

    // The JSON interface's caller: server access is checked for this user (the page checks the
    // session's user).
    void SetInterfaceUser(const char* user) { m_interfaceUser = user ? user : ""; }

    // The store a catalog name reads: "System" 1, "UDO" 2, anything else 0 (MySQL).
    static int CatalogOfName(const char* name);
    // The strftime format of a _groupby (any letter case); empty for every sample.
    static const char* GroupFormatOf(const char* groupBy);

    // One server's work.
    struct Job {
        std::string name;
        ConnectionDetails server;
        int catalog = 0;
        int groupId = 0;
        int counterId = 0;
        int deltaFlag = 1;
        int longNames = 0;
        qxString groupFormat;
        qxString groupFunction;
        qxString from;
        qxString to;
        qxString output;         // "[<point>,...]"; empty when the worker produced nothing
        int64_t count = 0;       // GetCount: the points; -1 when the count failed
        int rebuilding = 0;      // the server's data files were being rebuilt
        std::thread worker;
    };
    // The series of one server into job.output (the worker's body). Linear in the samples of
    // the range: one evaluation per sample, grouped or not.
    static void SeriesWorker(Job& job);
    // The count of one server into job.count.
    static void CountWorker(Job& job);

    // Worker threads running now, process-wide.
    static int LiveWorkersForTest() { return s_liveWorkers.load(); }
    // The samples whose metrics a worker reads at once before it evaluates them (the variable
    // table holds one such window); a test sets fewer (0 or less: the default again).
    static constexpr int kWindowSamples = 4096;
    static void SetWindowSamplesForTest(int samples);

private:
    const char* Param(const char* name);
    // Reads the servers into jobs (prepare fills each job), starts work on a thread per server
    // and joins them all. 0 with the refusal in the reply (too many servers, an unknown or
    // hidden server, a rebuild).
    int RunJobs(std::vector<std::unique_ptr<Job>>& jobs, void (*work)(Job&), const std::function<void(Job&)>& prepare);
    int CanSeeServer(const ConnectionDetails& server);

    std::string m_interfaceUser;
    static std::atomic<int> s_liveWorkers;
    static std::atomic<int> s_windowSamples;
};
