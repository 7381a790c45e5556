// WayBackMachine: the web object of the history page. It reads one server's sample store
// (mysql.data) directly, without counters or scripts, and answers JSON: every status or
// configuration variable as it stood at a point in time (optionally beside its value at an
// earlier time), and the series of chosen metrics over a period, sample by sample or one point
// per local calendar period.
//
// Every action reads the store under the server-use guard, so deleting or rebuilding the
// server waits for it; a server the caller may not see is answered like an unknown one. One
// object per request on the connection thread's stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "src/qxstring.h"
#include "web/objectbase.h"

class qxSQLite;
class qxSQLiteDB;
class ServerUse;

class WayBackMachine : public ObjectBase {
public:
    WayBackMachine(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    void Dispatch(const qxString& action) { HandleAction(action.GetText()); }
    // "GetVariablesDetails", "GetMetricValues" and "GetAllMetricDetails" (any letter case); any
    // other action leaves the default reply.
    int HandleAction(const char* action);

    // [["name","value"],...], or with _isshowdiff [["name","then","now"," "],...]. With
    // _sampletimes "true" the rows come as {"Variables":[...], "At":"...", "Then":"..."}: At and
    // Then the times of the samples the values were read by (the newest connected sample at or
    // before _endtime and _starttime), "" where there is none.
    int GetVariablesDetails();
    // The time of the newest connected sample at or before a time, or 0 when there is none (or
    // on a failure, logged).
    int64_t SampleTimeAt(qxSQLite& db, sqlite3_stmt** slot, int64_t at);
    // [{"id":"0", "value":[{"TimeStamp":"...", "Value":"..."},...]},...] per sample.
    int GetMetricValues();
    // The same per local period of _groupby (sums of differences, last values): periods of the
    // zone _tzoffset names (minutes east of UTC, the page's), else of the service's zone.
    int GetAllMetricValues();

    // The metric's id, or -1 (no row or a failure, logged). The statement is prepared into slot
    // on first use and reset after each.
    int64_t GetMetricId(qxSQLite& db, sqlite3_stmt** slot, const char* name);
    // Binds a series statement of GetAllMetricValues in its parameter order. 1 or 0.
    static int BindSeriesQuery(qxSQLite& db, sqlite3_stmt** stmt, int diff, int grouped, const qxString& quotedFormat,
                               int64_t metricId, const char* from, const char* to);
    // The strftime format of a _groupby (any letter case): grouped 0 for an empty one, else 1 with
    // the format ("" for a name not in the table: every sample in one group).
    static const char* GroupFormatOf(const char* groupBy, int& grouped);

    // The link-carrying no-data text of an unknown metric.
    static const char kNoMetricText[];
    static const char kInvalidTimeframeText[];

private:
    const char* Param(const char* name);
    // Counts the request into _servername (access checked) and opens its mysql.data without
    // creating it. 1 when db is open; 0 with the reply set (the default one for an unknown or
    // hidden server).
    int OpenStore(ServerUse& use, qxSQLiteDB& record, qxSQLite& db, const char* caller);
    void Fail(const char* text);
    void FailInternal(const char* logText, qxSQLite* db);
    // Appends one series (id i) of rows of stmt to out; the number of points, or -1 on a step
    // failure (logged with caller).
    int AppendSeries(qxSQLite& db, sqlite3_stmt** stmt, int index, qxString& out, const char* caller);
    void SetNoMetricReply();
    // The refusal naming the metrics (short names, without the "Qorval.MySQL.<kind>." prefix)
    // that the server's samples do not hold.
    void SetNotCollectedReply(const std::vector<std::string>& names);
    // 1 when the store holds at least one metric name (the server was collected at some time).
    static int HoldsMetrics(qxSQLite& db);
    // The series of every _metricnames entry into the reply: statementOf gives an entry's SQL by
    // its diff flag, bind binds its parameters. A name the store does not hold gets an empty
    // series marked "NotCollected":"1" and the others are read. 1, or 0 with the reply set: the
    // no-metric text when no name is held by a store that holds none, the names when it holds
    // others, emptyText when the names held have no sample in the range.
    int ReadSeries(qxSQLite& db, const char* caller, const char* emptyText,
                   const std::function<std::string(int diff)>& statementOf,
                   const std::function<void(sqlite3_stmt**, int diff, int64_t id)>& bind);

    qxString m_serverName;
};
