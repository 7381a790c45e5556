// DashBoard: the web object of the dashboard pages. It answers a dashboard's chart series for one
// server over a range of stored samples, evaluating each sample's chart counters once and keeping
// the chart pieces in the server's cache.data (resolved_monitors), so that a redraw is assembled
// from the cache and a chart added later is evaluated alone; and the dashboard lists, chart sizes,
// chart groups and graph colours. One object per request on the connection thread's stack.
//
// Sides: 0 the MySQL charts (mysql.data, group 23, "_DASHBOARD_MYSQL_COUNTERS"), 1 the system
// charts (system.data, group 24, "_DASHBOARD_SYSTEM_COUNTERS"). Modes: 0 Current (charts with a
// ChartValue), 1 Delta.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "reports/chartreaders.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class CacheDbMgr;
class qxDictionary;
class qxEvent;
class qxHttpRequest;

class DashBoard : public ObjectBase {
public:
    DashBoard(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory: builds the object, keeps the session key, runs the action and
    // answers. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the action (any letter case) after the rights checks. 1 when it succeeded.
    int Dispatch(const char* action);

    // The chart pieces of one evaluated sample, waiting for the cache write.
    struct PendingRows {
        std::vector<int64_t> times;
        std::vector<int> gids;
        std::vector<int> cids;
        std::vector<std::string> values;
        size_t Size() const { return values.size(); }
    };

    int GetDashboardColorInfo();
    // The page form of "MySQLGraph" (side 0) and "SystemGraph" (side 1).
    int GetDashboardGraph(int side);
    // The interface form (forInterface 1), for the JSON interface. Without out it is the whole
    // GetChartValues action: side and mode come from the counter _group_id/_counter_id, and the
    // body is "[" + that chart's elements of every sample in the range + "]". With out it fills
    // out with the comma-joined elements of one side and mode and writes nothing into the body.
    // Nothing is read from or written to the cache. 1 when it answered values.
    int GetDashboardGraph(int side, int forInterface, int mode, qxString* out);
    // The GetAllChartsValues action: every chart of the dashboard, both sides, both modes.
    int GetAllChartsValues();
    int GetDashboardChartDimensions();
    int GetDashBoardNames();
    // groupType 1 MySQL, 2 system.
    int GetDashboardCounterDetails(int groupType);

    // Evaluates the dashboard's charts of one side at one sample (its timestamp id and time)
    // from the prefetched variable table of request, and appends the sample's elements to out:
    // page form {"C":"<cid>", <piece>} with ,"TS":"<time>" closing the first (elements in counter
    // id order, as the cache gives them back); interface form (forInterface) the long-name piece
    // with ,"Timestamp":"<time>" closing every element, in array order, without "C". With groupId and
    // counterId non-zero only that chart is kept (interface form). rows, when given, receives the
    // page-form pieces for the cache. false on a failed evaluation or a set stop event.
    bool EvaluateDashboardSample(CounterEvalRequest& request, int side, int64_t timestampId, int64_t sampleTime,
                                 const char* dashboard, qxEvent* stop, PendingRows* rows, int forInterface,
                                 int groupId, int counterId, qxString& out);
    // Writes the pieces into resolved_monitors (value_now in mode 0, else value_diff) in one
    // transaction; a row already stored is kept. 1/0.
    // Through kept (a lease's connection) when given, else a connection of its own.
    static int StoreResolvedMonitors(const ConnectionDetails& server, int mode, const PendingRows& rows,
                                     CacheDbMgr* kept = nullptr);

    // Test hook: the number of sample evaluations (one script context each) of every DashBoard.
    static int GetSampleEvaluationsForTest() { return s_sampleEvaluations.load(); }

private:
    const char* Param(const char* name);
    // Server access for _servername, the Charts tab and the dashboard for the session's user; a
    // refusal is written into the reply.
    int CheckRights(const char* action);
    // Reads the metrics of the charts over the range into the request's variable table (the
    // request keeps pointers to the range texts). 0 when the stop event is set.
    int Prefetch(int side, const qxString& rangeStart, const qxString& rangeEnd, const qxDictionary& charts,
                 qxEvent* stop, CounterEvalRequest& request);
    // The bodies of the two GetDashboardGraph forms, which make sure something was answered.
    int DrawDashboardGraph(int side);
    int ChartValues(int side, int forInterface, int mode, qxString* out);
    // FAILURE "Server '<name>' not found." (the name ResolveServer was given). 0.
    int RefuseUnknownServer();
    // Text/plain JSON reply; copies the named server's record. 0 (status FAILURE, logged) for
    // an unknown server.
    int ResolveServer(const char* name);
    // Status FAILURE with text alone in the body: a JSON string with asJsonString, else plain
    // text the envelope quotes. 0.
    int Refuse(const char* text, int asJsonString);
    // The JSON array "[" + items + "]" as the body. 1.
    int AnswerArray(const qxString& items);
    // 1 (status FAILURE) when a script error's report stands in the body.
    int ScriptFailure();
    // Evaluates the missing counters of the chart table over the samples (newest first), found
    // through the request's reader of cache.data, and caches them. The number of keys of the
    // chart table.
    int FillMissingMonitors(int side, const char* dashboard, qxDictionary& charts, const ObjectBase::SampleRecord* samples,
                            int count, CacheDbMgr& cache);

    qxString m_serverName;
    ConnectionDetails m_server;
    int m_mode = 1;
    // The chart request's kept connections to the server's files while it draws (null otherwise).
    ChartReaders::Lease* m_readers = nullptr;
    static std::atomic<int> s_sampleEvaluations;
};
