// WayBackMachine: variables at a time and metric series straight from a server's mysql.data.
#include "reports/waybackmachine.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "reports/serveruse.h"
#include "service/configmgr.h"
#include "reports/webobjects.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxzone.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/usermgr.h"

// Printf format whose single %s takes the server name, already HTML-escaped by SetNoMetricReply. A
// literal percent sign added to this text would have to be doubled.
const char WayBackMachine::kNoMetricText[] =
    "No data available. <br>Make sure you have entered valid MySQL server. To check MySQL server details go to "
    "'Edit Server' --> 'MySQL settings', verify/correct the details and press 'Test Connection'. Click <a "
    "class='link' href = '#register-server?action=Edit&server=%s'>here</a> to review settings for this connection.";
// Equal times get this text too: GetAllMetricValues tests with >=.
const char WayBackMachine::kInvalidTimeframeText[] =
    "Invalid Timeframe specified in 'Change timeframe'. End time(To) must be after start time(From)";

namespace {

const char kSource[] = "waybackmachine";
const char kInternalError[] = "An internal error occurred. Please check the log for details";
// Stored metric names carry one of these two prefixes. GetVariablesDetails selects by prefix and
// cuts it from the answer; SetNotCollectedReply cuts it from the names it lists.
const char kStatusPrefix[] = "Qorval.MySQL.GlobalStatus.";
const char kVariablePrefix[] = "Qorval.MySQL.GlobalVariable.";

// The value columns read the newest row of the metric at or before the sample; a difference
// exists only at the sample where the metric changed.
const char kSeriesDiffSql[] =
    "SELECT a.server_timestamp AS time, (SELECT metric_diff FROM snapshot_master WHERE "
    "snapshot_master.metric_id=? AND snapshot_master.timestamp_id= (SELECT max(timestamp_id) FROM "
    "snapshot_master WHERE timestamp_id <= a.timestamp_id)) AS value, server_is_connected FROM timestamp_master "
    "AS a WHERE a.timestamp_id > 1 ";
// The metric id is bound twice because the inner max looks at this metric's rows only, which
// carries its last stored value forward. With rows at timestamp ids 2 and 5, sample 4 shows the
// value of id 2. Sample 1 gets no point of its own, but its row can still supply later ones.
const char kSeriesValueSql[] =
    "SELECT a.server_timestamp AS time, (SELECT metric_now FROM snapshot_master WHERE "
    "snapshot_master.metric_id=? AND snapshot_master.timestamp_id= (SELECT max(timestamp_id) FROM "
    "snapshot_master WHERE snapshot_master.metric_id=? AND timestamp_id <= a.timestamp_id)) AS value, "
    "server_is_connected FROM timestamp_master AS a WHERE a.timestamp_id > 1 ";
// Appended to either statement above, whose WHERE is already open, hence the leading "and". Both
// ends are inclusive. Its two placeholders come after the metric ids, so their positions depend on
// the form.
const char kSeriesRangeSql[] = " and server_timestamp >= ? and server_timestamp <=?";

// The inner sum covers every sample whose formatted period equals that of the outer row, so it is
// the same whichever row stands for the group. The range is tested inside and outside, so a period
// cut by the range sums only its part within it. The eight placeholders are id, start, end,
// format, format, start, end, format, the order BindSeriesQuery binds.
const char kGroupedDiffSql[] =
    "SELECT a.server_timestamp as time, (SELECT sum(metric_diff) FROM snapshot_master , timestamp_master WHERE "
    "snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = timestamp_master.timestamp_id AND "
    "timestamp_master.timestamp_id > 1 AND server_timestamp >= ? AND server_timestamp <= ? AND strftime(?, "
    "server_timestamp, 'unixepoch', 'localtime') = strftime(?, a.server_timestamp, 'unixepoch', 'localtime')) as "
    "value, server_is_connected FROM timestamp_master a WHERE timestamp_id > 1 AND server_timestamp >= ? AND "
    "server_timestamp <= ? GROUP BY strftime(?, server_timestamp, 'unixepoch', 'localtime')";
// No sum here: GROUP BY leaves one sample per period, and the value is the metric's newest row at
// or before that sample. The five placeholders are id, id, start, end, format.
const char kGroupedValueSql[] =
    "SELECT a.server_timestamp as time, (SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = "
    "? AND snapshot_master.timestamp_id = (SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id =? AND "
    "timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp<=a.server_timestamp "
    "AND timestamp_id > 1))) as value, server_is_connected FROM timestamp_master a WHERE timestamp_id > 1 AND "
    "server_timestamp >= ? AND server_timestamp <= ? GROUP BY strftime(?, server_timestamp, 'unixepoch', "
    "'localtime')";
// The metric must have a row at exactly the newest sample id up to this time; otherwise the value
// is NULL, since a difference is not carried forward.
const char kRangeDiffSql[] =
    "SELECT a.server_timestamp AS time, (SELECT metric_diff FROM snapshot_master WHERE snapshot_master.metric_id = "
    "? AND snapshot_master.timestamp_id = (SELECT max(timestamp_id) FROM timestamp_master WHERE "
    "server_timestamp<=a.server_timestamp AND timestamp_id > 1)) AS value, server_is_connected FROM "
    "timestamp_master AS a WHERE a.timestamp_id > 1 AND server_timestamp >= ? AND server_timestamp <= ?";
// Unlike the difference form, the extra MAX over the metric's own rows carries the last value
// forward, so the id is bound twice, before start and end.
const char kRangeValueSql[] =
    "SELECT a.server_timestamp AS time, (SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = "
    "? AND snapshot_master.timestamp_id = (SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id =? AND "
    "timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp<=a.server_timestamp "
    "AND timestamp_id > 1))) as value, server_is_connected FROM timestamp_master AS a WHERE a.timestamp_id > 1 "
    "AND server_timestamp >= ? AND server_timestamp <= ? ";

// The SQLite date modifier of the periods: the offset the page sends (_tzoffset, minutes east
// of UTC, -840 to 840), so the periods are the browser's; else the service's own zone. Built
// from a checked number only.
std::string PeriodModifier(const char* offset) {
    char* end = nullptr;
    const long minutes = *offset ? strtol(offset, &end, 10) : 0;
    // Accepts only a whole number in range: "abc" stops at its first letter, "60x" at the x, and
    // an overflowing text is clamped by strtol far outside 840. Each of these falls back to
    // 'localtime', so no request text gets into the SQL.
    if (!*offset || !end || *end != '\0' || minutes < -840 || minutes > 840) return "'localtime'";
    // The sign is written apart from the magnitude because SQLite's modifier is built here with an
    // explicit one: "-90" gives '-90 minutes' and "90" gives '+90 minutes'. An offset of "0" gives
    // '+0 minutes', which is UTC and not the service's zone.
    return "'" + std::string(minutes < 0 ? "-" : "+") + std::to_string(minutes < 0 ? -minutes : minutes) + " minutes'";
}

// The statement with every period modifier replaced by modifier.
std::string WithModifier(std::string sql, const std::string& modifier) {
    static const std::string kLocal = "'localtime'";
    // The search resumes behind the inserted text. PeriodModifier can return 'localtime' itself,
    // and searching again from the same place would then never end.
    for (size_t at = sql.find(kLocal); at != std::string::npos; at = sql.find(kLocal, at + modifier.size()))
        sql.replace(at, kLocal.size(), modifier);
    return sql;
}

// The statement with every period cut by the zone's rules, moment by moment: the SQL function
// qv_zone_time (the zone's wall clock of a Unix time, as seconds) in place of 'localtime'.
std::string WithZoneFunction(std::string sql) {
    // The order matters: the second text is contained in the first. Run first, it would turn
    // a.server_timestamp into a.qv_zone_time(server_timestamp), which is not valid SQL.
    // 'unixepoch' stays because the function still returns seconds, only shifted to the zone's
    // wall clock.
    const struct {
        const char* from;
        const char* to;
    } kForms[] = {{"a.server_timestamp, 'unixepoch', 'localtime'", "qv_zone_time(a.server_timestamp), 'unixepoch'"},
                  {"server_timestamp, 'unixepoch', 'localtime'", "qv_zone_time(server_timestamp), 'unixepoch'"}};
    for (const auto& form : kForms) {
        const std::string from = form.from, to = form.to;
        for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
            sql.replace(at, from.size(), to);
    }
    return sql;
}

// SQLite calls this for each qv_zone_time in a statement. The user data is the zone given at
// registration, which must outlive the statements using it. The function is registered with one
// argument, so values[0] exists; NULL stays NULL.
void ZoneTimeFunction(sqlite3_context* context, int, sqlite3_value** values) {
    const qxZoneRules* zone = static_cast<const qxZoneRules*>(sqlite3_user_data(context));
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    sqlite3_result_int64(context, zone->LocalSeconds(sqlite3_value_int64(values[0])));
}

// A missing parameter arrives as "" from Param and so counts as false, as does "1".
int IsTrue(const char* text) { return strcasecmp(text, "true") == 0; }
int IsAll(const char* text) { return strcasecmp(text, "all") == 0; }
// A time parameter as a 64-bit integer; "all" (and any text that is not a number) reads as 0.
int64_t TimeOf(const char* text) { return strtoll(text, nullptr, 10); }

// One entry of _metricnames: the name before the first "-", and whether the suffix asks for
// differences ("-1").
struct MetricEntry {
    std::string name;
    int diff = 0;
};

// Splits at "+" in request order; the position of an entry becomes the id of its series. "A-1+B"
// gives A with differences and B with values. An empty list gives no entries.
std::vector<MetricEntry> SplitMetricNames(const char* list) {
    std::vector<MetricEntry> entries;
    std::string text = list;
    size_t start = 0;
    // The <= lets a trailing "+" yield one last empty entry: for "A+" start reaches 2, the size of
    // the text, and the loop runs once more.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        MetricEntry parsed;
        const size_t dash = entry.find('-');
        parsed.name = entry.substr(0, dash);
        // Only the exact suffix "-1" asks for differences. "A-10" is also cut to the name A but
        // reads values.
        parsed.diff = dash != std::string::npos && entry.compare(dash, std::string::npos, "-1") == 0;
        entries.push_back(parsed);
        start = end + 1;
    }
    return entries;
}

// The first column of the row a kept statement (prepared into slot on first use) answers for
// the values bind binds, or none when it answers no row or fails (logged under what). The
// statement is reset and its values cleared for the next lookup.
int64_t KeptLookup(qxSQLite& db, sqlite3_stmt** slot, const char* sql, const char* server, const char* what,
                   int64_t none, const std::function<void()>& bind) {
    // The slot belongs to the caller, who keeps it across lookups and finalizes it at the end; the
    // statement is prepared only while the slot is empty.
    if (!*slot && !db.Prepare(slot, sql)) {
        qxLogError(kSource, __LINE__, -1, server, "%s: %s", what, db.GetErrorText());
        return none;
    }
    int64_t value = none;
    bind();
    // A successful step without a row is no error: value keeps none and nothing is logged.
    if (db.Step(slot, 1)) {
        if (db.GetLastResult() == SQLITE_ROW) value = db.GetInt64(slot, 0);
    } else {
        qxLogError(kSource, __LINE__, -1, server, "%s: %s", what, db.GetErrorText());
    }
    // Runs after a failed step as well. SQLite refuses new bindings on a statement that was
    // stepped and not reset, so the next lookup in this slot depends on it.
    db.Reset(slot);
    db.ClearBindings(slot);
    return value;
}

}  // namespace

// The session is set before the action runs, because the access checks need it. The response is
// sent whatever HandleAction returned, so a refusal also reaches the client. The request must not
// be null here, though Param allows for it.
int WayBackMachine::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    WayBackMachine object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    object.HandleAction(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int WayBackMachineFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return WayBackMachine::Create(request, passThrough, sessionKey);
}

// Never null: a missing parameter reads as "", so callers compare and parse without a check. The
// pointer is into the request's own text and is not to be freed.
const char* WayBackMachine::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

int WayBackMachine::HandleAction(const char* action) {
    // An unknown action leaves here before the content type is set or the tab is checked. A new
    // action has to be added both to this test and to the dispatch below.
    const int known = strcasecmp(action, "GetVariablesDetails") == 0 || strcasecmp(action, "GetMetricValues") == 0 ||
                      strcasecmp(action, "GetAllMetricDetails") == 0;
    if (!known) return 0;
    // The history is the Server config page's.
    SetContentType(kTextPlain);
    if (!RequireTab(Role::kServerConfigTab)) return 0;
    if (strcasecmp(action, "GetVariablesDetails") == 0) return GetVariablesDetails();
    if (strcasecmp(action, "GetMetricValues") == 0) return GetMetricValues();
    // The action name and the method name differ: GetAllMetricDetails is answered by
    // GetAllMetricValues.
    if (strcasecmp(action, "GetAllMetricDetails") == 0) return GetAllMetricValues();
    return 0;
}

// The format only decides which samples share a period; the reply carries the sample's own
// server_timestamp. "Day" gives %Y-%m-%d with grouped 1, an empty text gives "" with grouped 0.
const char* WayBackMachine::GroupFormatOf(const char* groupBy, int& grouped) {
    static const struct {
        const char* name;
        const char* format;
    } kFormats[] = {{"minute", "%Y-%m-%d %H:%M"}, {"hour", "%Y-%m-%d %H:00:00"}, {"day", "%Y-%m-%d"},
                    {"week", "%Y-%W"},            {"month", "%Y-%m"},            {"year", "%Y"}};
    grouped = *groupBy != '\0';
    for (const auto& entry : kFormats)
        if (strcasecmp(groupBy, entry.name) == 0) return entry.format;
    return "";
}

// Replaces whatever body was there and clears the kind, so that a plain text is not announced as
// JSON.
void WayBackMachine::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_bodyKind.Clear();
    m_body.SetAs(text);
}

// The details go to the log and the client gets only the general text. Pass db when a statement
// failed, to log SQLite's message as well; pass null when there is no usable connection.
void WayBackMachine::FailInternal(const char* logText, qxSQLite* db) {
    if (db)
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s -- %s", logText, db->GetErrorText());
    else
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", logText);
    Fail(kInternalError);
}

void WayBackMachine::SetNoMetricReply() {
    // An HTML fragment the page shows as such: the name is escaped for it.
    qxString name(m_serverName.GetText());
    // The name is escaped before it is put into the format, because escaping the finished text
    // would destroy the format's own link and line break.
    name.EscapeHTML(1);
    qxString text;
    text.Sprintf(kNoMetricText, name.GetText());
    Fail(text.GetText());
}

// The common start of the three actions: checks access, registers the use of the server, then
// opens its mysql.data and attaches db to it. The caller owns all three objects and must keep them
// while it reads. On 0 the caller just returns, as any text for the reply is already set.
int WayBackMachine::OpenStore(ServerUse& use, qxSQLiteDB& record, qxSQLite& db, const char* caller) {
    m_serverName.SetAs(Param("_servername"));
    UserMgr users(nullptr, 0);
    // A server the user may not see is given the outcome of an unknown one, so the two end alike.
    // Begin is not called for it, and no use is counted.
    const int outcome = users.HasServerAccessByName(m_sessionKey, m_serverName.GetText())
                            ? use.Begin(m_serverName.GetText())
                            : static_cast<int>(ServerUse::kUnknown);
    if (outcome == ServerUse::kRebuilding) Fail(ServerUse::kRebuildingText);
    if (outcome != ServerUse::kInUse) return 0;
    // From here on, logs and replies use the name in the server's record instead of the request's
    // spelling.
    m_serverName.SetAs(use.Record().name);
    qxString path;
    path.Sprintf("%s/mysql.data", use.Record().directoryPath.GetText());
    // A store that is not there is not created by reading it.
    if (!OpenSQLiteDB(path.GetText(), record, g_MainLog, 0, nullptr, m_serverName.GetText(), 0)) {
        qxString text;
        text.Sprintf("%s: Unable to open database", caller);
        FailInternal(text.GetText(), nullptr);
        return 0;
    }
    db.UseConnection(record, m_serverName.GetText());
    return 1;
}

// Returns -1 for a name not in metric_master and also for a failed lookup; ReadSeries treats every
// id below 1 as not collected.
int64_t WayBackMachine::GetMetricId(qxSQLite& db, sqlite3_stmt** slot, const char* name) {
    return KeptLookup(db, slot, "SELECT metric_id FROM metric_master WHERE metric_desc = ?", m_serverName.GetText(),
                      "GetMetricId", -1, [&] { db.BindText(slot, 1, name); });
}

// Binds the placeholders of the four grouped and range statements by position. Changing the order
// of the ? in one of them requires the same change in its branch here. Returns 0 if any binding
// failed.
int WayBackMachine::BindSeriesQuery(qxSQLite& db, sqlite3_stmt** stmt, int diff, int grouped,
                                    const qxString& quotedFormat, int64_t metricId, const char* from,
                                    const char* to) {
    const int64_t start = TimeOf(from), end = TimeOf(to);
    int ok = 1;
    // The results are combined with &=, so a later success cannot hide an earlier failure.
    auto id = [&](int index) { ok &= db.BindInt64(stmt, index, metricId) == SQLITE_OK; };
    auto time = [&](int index, int64_t value) { ok &= db.BindInt64(stmt, index, value) == SQLITE_OK; };
    auto format = [&](int index) { ok &= db.BindText(stmt, index, quotedFormat) == SQLITE_OK; };
    if (grouped && diff) {
        id(1), time(2, start), time(3, end), format(4), format(5), time(6, start), time(7, end), format(8);
    } else if (grouped) {
        id(1), id(2), time(3, start), time(4, end), format(5);
    } else if (diff) {
        id(1), time(2, start), time(3, end);
    } else {
        id(1), id(2), time(3, start), time(4, end);
    }
    return ok;
}

// Writes one series object straight into out and returns its number of points, or -1 after a
// failed step. In that case out ends in the middle of the object and must be discarded, as
// ReadSeries does.
int WayBackMachine::AppendSeries(qxSQLite& db, sqlite3_stmt** stmt, int index, qxString& out, const char* caller) {
    out.AddSprintf("{\"id\":\"%d\", \"value\":[", index);
    int points = 0;
    // Columns are found by name, so every series statement has to give its columns these three
    // names.
    const int timeColumn = db.GetColumnIndex(stmt, "time");
    const int valueColumn = db.GetColumnIndex(stmt, "value");
    const int connectedColumn = db.GetColumnIndex(stmt, "server_is_connected");
    for (;;) {
        if (!db.Step(stmt, 1)) {
            qxString text;
            text.Sprintf("%s: Unable to step", caller);
            FailInternal(text.GetText(), &db);
            return -1;
        }
        // Step succeeds both for a row and at the end of the rows; only the last result tells them
        // apart.
        if (db.GetLastResult() != SQLITE_ROW) break;
        const char* time = db.GetText(stmt, timeColumn);
        // Skipped before the comma is written and the point counted, so the array stays well
        // formed.
        if (!time) continue;
        if (points++) out.Add(",");
        out.AddSprintf("{\"TimeStamp\":\"%s\", \"Value\":\"", time);
        // The stored values are decimal texts that can exceed 32 bits.
        if (db.GetInt64(stmt, connectedColumn) == 1)
            out.AddInt64(db.GetInt64(stmt, valueColumn));
        else
            out.Add("null");
        out.Add("\"}");
    }
    out.Add("]}");
    return points;
}

// ---------------------------------------------------------------------------------------------
// GetVariablesDetails

int WayBackMachine::GetVariablesDetails() {
    SetContentType(kTextPlain);
    const char* prefix = IsTrue(Param("_statusvalues")) ? kStatusPrefix : kVariablePrefix;
    const int showDiff = IsTrue(Param("_isshowdiff"));
    // Without _isshowdiff there is no earlier value to compare with, so _isshowonlychanged has no
    // effect then.
    const int onlyChanged = showDiff && IsTrue(Param("_isshowonlychanged"));
    const int64_t end = TimeOf(Param("_endtime")), start = TimeOf(Param("_starttime"));

    // Locals are destroyed in reverse order: the read guard goes first, then db and record, and
    // the use of the server last. Keep this order of declaration.
    ServerUse use;
    qxSQLiteDB record;
    qxSQLite db;
    if (!OpenStore(use, record, db, "GetVariablesDetails")) return 0;
    // Taken only after OpenStore, because the lock is found through the record of the server in
    // use. It is held until the method returns.
    ReadGuard guard(use.Record().entryLock);

    // For each metric, reads its newest row at or before the newest sample up to the end time.
    // With samples at 100, 200 and 300 and an end of 250, the sample is 200, and a metric last
    // stored at 100 still shows that value.
    std::string sql =
        "SELECT metric_desc, (SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = "
        "metric_master.metric_id AND timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE "
        "server_timestamp <= ?1) ORDER BY timestamp_id DESC LIMIT 1) AS metric_now";
    if (showDiff)
        sql +=
            ",(SELECT metric_now FROM snapshot_master WHERE metric_id = metric_master.metric_id AND timestamp_id <= "
            "(SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp <= ?2) ORDER BY timestamp_id "
            "DESC LIMIT 1) AS metric_then ";
    // The numbered placeholders keep the pattern at index 3 even when the ?2 column is left out.
    sql += " FROM metric_master where metric_desc like ?3 AND metric_desc != 'Qorval.MySQL.GlobalVariable.timestamp'";
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql.c_str())) {
        FailInternal("GetVariablesDetails: Unable to prepare", &db);
        return 0;
    }
    qxString pattern;
    pattern.Sprintf("%s%%", prefix);
    db.BindInt64(&stmt, 1, end);
    if (showDiff) db.BindInt64(&stmt, 2, start);
    db.BindText(&stmt, 3, pattern);

    const size_t prefixLength = strlen(prefix);
    qxString body;
    body.Add("[");
    int rows = 0, ok = 1;
    // ok keeps the result of the last step, so that after the loop a failure can be told from the
    // normal end of the rows.
    while ((ok = db.Step(&stmt, 1)) && db.GetLastResult() == SQLITE_ROW) {
        const char* desc = db.GetText(&stmt, 0);
        const char* nowText = db.GetText(&stmt, 1);
        // A metric with no stored value up to the end time is left out of the answer.
        if (!desc || !nowText) continue;
        qxString name(strlen(desc) >= prefixLength ? desc + prefixLength : desc);
        name.EscapeJSON();
        qxString now(nowText);
        now.EscapeJSON();
        qxString then;
        if (showDiff) {
            const char* thenText = db.GetText(&stmt, 2);
            // A metric with no value at the start time shows "(n/a)", which differs from its
            // present value, so it normally also passes the only-changed filter.
            then.SetAs(thenText ? thenText : "(n/a)");
            if (thenText) then.EscapeJSON();
            // Both sides are escaped by now, so the comparison is like with like; letter case is
            // ignored. The skip comes before rows is counted, which keeps the commas right.
            if (onlyChanged && strcasecmp(then.GetText(), now.GetText()) == 0) continue;
        }
        if (rows++) body.Add(",");
        body.AddSprintf("[\"%s\"", name.GetText());
        if (showDiff) body.AddSprintf(", \"%s\"", then.GetText());
        body.AddSprintf(", \"%s\"", now.GetText());
        // With differences a row has four cells: name, earlier value, present value and a blank
        // one. Without them it has two.
        if (showDiff) body.Add(",\" \"");
        body.Add("]");
    }
    db.Finalize(&stmt);
    if (!ok) {
        FailInternal("GetVariablesDetails: Unable to step", &db);
        return 0;
    }
    body.Add("]");
    m_bodyKind.SetAs("JSON");
    // The plain answer is the bare array; only a request with _sampletimes gets the object with
    // Variables, At and Then.
    if (!IsTrue(Param("_sampletimes"))) {
        m_body.SetAs(body);
        return 1;
    }
    // The page names the samples the values come from, not the times it asked for.
    sqlite3_stmt* times = nullptr;
    // Both lookups share one prepared statement through the same slot, which is finalized after
    // the second.
    const int64_t atSample = SampleTimeAt(db, &times, end);
    const int64_t thenSample = showDiff ? SampleTimeAt(db, &times, start) : 0;
    db.Finalize(&times);
    m_body.SetAs("{\"Variables\":");
    m_body.Add(body);
    m_body.Add(",\"At\":\"");
    // A time of 0 means no sample was found, or no differences were asked for, and is sent as an
    // empty string.
    if (atSample > 0) m_body.AddInt64(atSample);
    m_body.Add("\",\"Then\":\"");
    if (thenSample > 0) m_body.AddInt64(thenSample);
    m_body.Add("\"}");
    return 1;
}

// Counts only samples taken while the server was connected, so the time can be earlier than the
// newest sample the values were read up to.
int64_t WayBackMachine::SampleTimeAt(qxSQLite& db, sqlite3_stmt** slot, int64_t at) {
    return KeptLookup(db, slot,
                      "SELECT MAX(server_timestamp) FROM timestamp_master WHERE server_timestamp <= ? AND "
                      "server_is_connected = 1",
                      m_serverName.GetText(), "SampleTimeAt", 0, [&] { db.BindInt64(slot, 1, at); });
}

// ---------------------------------------------------------------------------------------------
// GetMetricValues and GetAllMetricDetails

int WayBackMachine::GetMetricValues() {
    SetContentType(kTextPlain);
    const char *from = Param("_starttime"), *to = Param("_endtime");
    // One "all" at either end is enough to drop the range and read the whole history.
    const int ranged = !IsAll(from) && !IsAll(to);
    ServerUse use;
    qxSQLiteDB record;
    qxSQLite db;
    if (!OpenStore(use, record, db, "GetMetricValues")) return 0;
    ReadGuard guard(use.Record().entryLock);
    // The two callbacks capture locals by reference, which works because ReadSeries calls them
    // before it returns and does not keep them.
    return ReadSeries(
        db, "GetMetricValues", "No data available for this period",
        [&](int diff) {
            std::string sql = diff ? kSeriesDiffSql : kSeriesValueSql;
            if (ranged) sql += kSeriesRangeSql;
            return sql;
        },
        [&](sqlite3_stmt** stmt, int diff, int64_t id) {
            // The index runs along because the value form takes the id twice: the range lands on 2
            // and 3 for differences, on 3 and 4 for values.
            int index = 1;
            db.BindInt64(stmt, index++, id);
            if (!diff) db.BindInt64(stmt, index++, id);
            if (ranged) {
                db.BindInt64(stmt, index++, TimeOf(from));
                db.BindInt64(stmt, index++, TimeOf(to));
            }
        });
}

int WayBackMachine::GetAllMetricValues() {
    SetContentType(kTextPlain);
    const char *from = Param("_starttime"), *to = Param("_endtime");
    m_serverName.SetAs(Param("_servername"));
    ConnectionDetails known;
    if (!GetVisibleServer(m_serverName.GetText(), known)) return 0;
    // A start of "all" skips the comparison and later reads as 0, the beginning of the history.
    if (!IsAll(from) && TimeOf(from) >= TimeOf(to)) {
        Fail(kInvalidTimeframeText);
        return 0;
    }
    int grouped = 0;
    const char* format = GroupFormatOf(Param("_groupby"), grouped);
    // The page's zone by name cuts the periods with its rules (daylight-saving changes inside
    // the range included); a name that is not a known zone falls back to the page's offset.
    qxZoneRules zone;
    // The zone is loaded only for a grouped request. It is declared before db and so outlives it,
    // which the SQL function needs because it holds a pointer to the zone.
    const bool named = grouped && zone.Load(Param("_tzname"));
    const std::string modifier = PeriodModifier(Param("_tzoffset"));
    qxString quotedFormat;
    // The quotes become part of the bound text and so of strftime's output. They appear on both
    // sides of each comparison and in every group key, so the periods are the same as without
    // them.
    quotedFormat.Sprintf("'%s'", format);

    ServerUse use;
    qxSQLiteDB record;
    qxSQLite db;
    if (!OpenStore(use, record, db, "GetAllMetricValues")) return 0;
    ReadGuard guard(use.Record().entryLock);
    // Must run before ReadSeries, since SQLite resolves function names when a statement is
    // prepared. The last null means SQLite does not free the zone.
    if (named && sqlite3_create_function_v2(db.GetHandle(), "qv_zone_time", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            &zone, ZoneTimeFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        FailInternal("GetAllMetricValues: Unable to prepare", &db);
        return 0;
    }
    return ReadSeries(
        db, "GetAllMetricValues", "No data available for this period ",
        [&](int diff) {
            // Without a group the statements contain no period modifier, so WithModifier returns
            // them unchanged.
            const char* sql = grouped ? (diff ? kGroupedDiffSql : kGroupedValueSql) : (diff ? kRangeDiffSql : kRangeValueSql);
            return named ? WithZoneFunction(sql) : WithModifier(sql, modifier);
        },
        [&](sqlite3_stmt** stmt, int diff, int64_t id) {
            BindSeriesQuery(db, stmt, diff, grouped, quotedFormat, id, from, to);
        });
}

// Shared by both series actions: statementOf gives the SQL for one metric and bind fills it.
// Returns 1 with a JSON array if at least one point was read; otherwise 0 with a text in the
// reply.
int WayBackMachine::ReadSeries(qxSQLite& db, const char* caller, const char* emptyText,
                               const std::function<std::string(int diff)>& statementOf,
                               const std::function<void(sqlite3_stmt**, int diff, int64_t id)>& bind) {
    const std::vector<MetricEntry> entries = SplitMetricNames(Param("_metricnames"));
    sqlite3_stmt* idStmt = nullptr;
    sqlite3_stmt* stmt = nullptr;
    qxString body;
    body.Add("[");
    std::vector<std::string> missing;
    // known counts the metrics that were found and read, points the samples over all of them.
    // Together they decide which reply is given after the loop.
    int points = 0, known = 0, ok = 1;
    for (size_t i = 0; i < entries.size() && ok; ++i) {
        const MetricEntry& entry = entries[i];
        const int64_t id = GetMetricId(db, &idStmt, entry.name.c_str());
        // Written before the id is tested, so that a series that was not collected is separated
        // from its neighbours as well.
        if (i) body.Add(",");
        if (id < 1) {
            // A name the server's samples do not hold: its series is empty and says so; the
            // other names are still drawn.
            body.AddSprintf("{\"id\":\"%d\", \"value\":[], \"NotCollected\":\"1\"}", static_cast<int>(i));
            missing.push_back(entry.name);
            continue;
        }
        if (!db.Prepare(&stmt, statementOf(entry.diff).c_str())) {
            qxString text;
            text.Sprintf("%s: Unable to prepare", caller);
            FailInternal(text.GetText(), &db);
            ok = 0;
            break;
        }
        bind(&stmt, entry.diff, id);
        const int appended = AppendSeries(db, &stmt, static_cast<int>(i), body, caller);
        // A failed series ends the loop. AppendSeries has already put the error in the reply, and
        // the unfinished body is dropped.
        ok = appended >= 0;
        points += appended > 0 ? appended : 0;
        ++known;
    }
    // Reached on failure too, because the loop is left by break and never by return; both
    // statements are gone before the caller's connection is.
    db.Finalize(&stmt);
    db.Finalize(&idStmt);
    if (!ok) return 0;
    if (!known) {
        // A store without any metric was never filled: the server's settings are the likely
        // cause. Otherwise the names are named.
        if (!HoldsMetrics(db)) SetNoMetricReply();
        else SetNotCollectedReply(missing);
        return 0;
    }
    // Some names are known but none has a sample in the range. The caller's text then replaces the
    // array of empty series.
    if (points == 0) {
        Fail(emptyText);
        return 0;
    }
    body.Add("]");
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(body);
    return 1;
}

// A failed prepare or step also counts as holding nothing, so the caller then shows the advice
// about the server's settings.
int WayBackMachine::HoldsMetrics(qxSQLite& db) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT 1 FROM metric_master LIMIT 1")) return 0;
    const int holds = db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW;
    db.Finalize(&stmt);
    return holds;
}

void WayBackMachine::SetNotCollectedReply(const std::vector<std::string>& names) {
    // An HTML fragment as the other texts of this object: names and server are escaped for it.
    qxString list;
    for (const std::string& full : names) {
        const char* name = full.c_str();
        // Moves the pointer past a known prefix, so "Qorval.MySQL.GlobalStatus.Uptime" is listed
        // as "Uptime". A name with neither prefix is listed whole.
        for (const char* prefix : {kStatusPrefix, kVariablePrefix})
            if (strncmp(name, prefix, strlen(prefix)) == 0) name += strlen(prefix);
        if (list.GetLength()) list.Add(", ");
        list.Add(name);
    }
    // The names come from the request, so the joined list is escaped once, before it goes into the
    // HTML text.
    list.EscapeHTML(1);
    qxString server(m_serverName.GetText());
    server.EscapeHTML(1);
    qxString text;
    text.Sprintf("No values of %s were collected from %s.", list.GetText(), server.GetText());
    Fail(text.GetText());
}
