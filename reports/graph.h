// Graph: the web object of the counter graphs. It draws one counter's history for up to 20
// servers at once (one worker thread each, all joined before the reply), describes a counter and
// the realtime counters for the chart pages, and answers the realtime chart points of profiler
// sessions (reports/graphrealtime.cpp). One object per request on the connection thread's stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class CounterMgr;
class qxDictionary;
class qxJSContext;
class qxHttpRequest;

class Graph : public ObjectBase {
public:
    // At most this many servers in one GetGraph; at most this many points in one series (a
    // longer range is thinned evenly, its oldest and newest sample kept).
    static constexpr int kMaxServers = 20;
    static constexpr int kMaxSeriesPoints = 3600;

    Graph(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the action (any letter case); an unknown one answers an empty body.
    int Dispatch(const char* action);

    // What one series reads: the counter, the store (0 mysql.data, 1 system.data, 2 custom
    // objects), the mode (0 Current, 1 Delta) and the window.
    struct SeriesQuery {
        int groupId = 0;
        int counterId = 0;
        int catalog = 0;
        int mode = 1;
        int64_t timestamp = 0;
        int64_t startTime = 0;
        int64_t endTime = 0;
    };

    int GetGraph();
    int GetGraphForServer();
    int GetGraphInfo();
    int GetProfilerChartsInfo();

    // The series of one server: "[<element>,...]" oldest first, every element with its "TS".
    // false (series empty) when there is no sample or an evaluation failed. owner receives script
    // errors (null: logged only); useMainRuntime picks the heap.
    static bool BuildSeries(const ConnectionDetails& server, const SeriesQuery& query, ObjectBase* owner,
                            int useMainRuntime, qxString& series);
    // The id of the custom SQL object a counter's script reads (the name in its first
    // Qorval.UserObject('...')); -1 when there is none.
    static int UdoIdOfCounter(int groupId, int counterId);
    // Adds the availability entry of the catalog's source (0 MySQL, 1 system) to a variable table
    // before its range read, so that the per-sample evaluations read it from the table and open
    // no store.
    static void AddAvailabilityEntry(qxDictionary& variables, int catalog);
    // Thins n sample positions (newest first) to at most limit, evenly, keeping both ends.
    static std::vector<int> ThinPositions(int n, int limit);

    // ---- realtime chart points of profiler sessions (reports/graphrealtime.cpp) ---------------
    int GetProfilerChartData(int forRange);
    int GetSessionSampleCount(int rangeForm);
    // The recording's step: the chart point of the recording session's newest sample, evaluated
    // on the general pool and stored in its chart_data. The session is named by the recording
    // (the registry does not yet tell which one runs). 1 when stored.
    static int GenerateRealTimeChartData(const ConnectionDetails& recording, const char* session);

    // Test hooks: worker threads running now; realtime sample evaluations made.
    static int LiveWorkersForTest() { return s_liveWorkers.load(); }
    static int RealtimeEvaluationsForTest() { return s_realtimeEvaluations.load(); }

private:
    const char* Param(const char* name);
    // FAILURE with the message as a JSON string. 0.
    int Fail(const qxString& message);
    int DescribeCounters(const std::function<int(CounterMgr&, qxJSContext&)>& prepare, const char* arrayName,
                         int firstOnly);
    int CheckServer(const char* server);
    SeriesQuery ReadQuery();

    qxString m_serverName;
    qxString m_sessionPath;
    static std::atomic<int> s_liveWorkers;
    static std::atomic<int> s_realtimeEvaluations;
};
