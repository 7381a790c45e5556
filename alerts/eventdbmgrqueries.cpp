// EventDBMgr: the queries and updates behind the alerts page (the paged alert list, one alert's
// details, closing and reopening alerts) and the time texts the page shows.
#include <sqlite3.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "alerts/eventdbmgr.h"
#include "counters/counter.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

namespace {

const char kSource[] = "eventdbmgr.cpp";

std::atomic<int64_t (*)()> s_clock{nullptr};

bool Is(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string Json(const char* text) {
    qxString escaped(text ? text : "");
    escaped.EscapeJSON();
    return escaped.GetText();
}

// The ORDER BY columns a list may be sorted by.
const char* const kSortColumns[] = {"first_seen", "last_seen", "grp", "name", "type", "down_count"};

// The checked pieces of a filter: the sort column and order from the allow-lists, the times as
// numbers (or none for "all").
struct CheckedFilter {
    const char* column = nullptr;
    const char* order = nullptr;
    bool timed = false;
    int64_t start = 0;
    int64_t end = 0;
};

// false (logged) when a text of the filter is not one the list accepts; list: the sort column,
// order and rows are checked too (the count needs the conditions only).
bool CheckFilter(const EventFilter& filter, bool list, CheckedFilter& out, const char* routine) {
    const bool startAll = Is(filter.startTime, "all");
    const bool endAll = Is(filter.endTime, "all");
    const char* refused = nullptr;
    if ((!startAll && !AllDigits(filter.startTime)) || (!endAll && !AllDigits(filter.endTime))) refused = "time";
    if (list && !refused) {
        for (const char* column : kSortColumns)
            if (Is(filter.sortColumn, column)) out.column = column;
        if (!out.column) refused = "sort column";
        else if (Is(filter.sortOrder, "ASC")) out.order = "ASC";
        else if (Is(filter.sortOrder, "DESC")) out.order = "DESC";
        else refused = "sort order";
        if (!refused && filter.rows <= 0) refused = "rows per page";
    }
    if (refused) {
        qxString line;
        line.Sprintf("%s: the %s of the alert list is not accepted", routine, refused);
        qxLogError(kSource, __LINE__, -1, filter.serverName.empty() ? nullptr : filter.serverName.c_str(), "%s",
                   line.GetText());
        return false;
    }
    if (!startAll && !endAll) {
        out.timed = true;
        out.start = strtoll(filter.startTime.c_str(), nullptr, 10);
        out.end = strtoll(filter.endTime.c_str(), nullptr, 10);
    }
    return true;
}

// Appends the type and time conditions of the filter after the joining word.
void AppendConditions(const EventFilter& filter, const CheckedFilter& checked, const char* joining, std::string& sql) {
    const char* condition = nullptr;
    const std::string& type = filter.alertType;
    const std::string& sub = filter.subAlertType;
    if (Is(type, "Closed") && Is(sub, "Critical"))
        condition = "down_count > 0 AND first_seen <= ignored_timestamp and type = 3";
    else if (Is(type, "Closed") && Is(sub, "Warning"))
        condition = "down_count > 0 AND first_seen <= ignored_timestamp and type = 2";
    else if (Is(type, "Open") && Is(sub, "Critical"))
        condition = "down_count > 0 AND ignored_timestamp = 0 and type = 3";
    else if (Is(type, "Open") && Is(sub, "Warning"))
        condition = "down_count > 0 AND ignored_timestamp = 0 and type = 2";
    else if (Is(type, "Closed"))
        condition = "down_count > 0 AND first_seen <= ignored_timestamp";
    else if (Is(type, "Open"))
        condition = "down_count > 0 AND ignored_timestamp = 0";
    else if (Is(type, "Stable"))
        condition = "down_count <= 0";
    if (condition) {
        sql += " ";
        sql += joining;
        sql += " ";
        sql += condition;
    }
    if (checked.timed) {
        sql += " ";
        sql += condition ? "AND" : joining;
        sql += " (last_seen <= ? AND first_seen >= ?)";
    }
}

void BindTimes(sqlite3_stmt* stmt, const CheckedFilter& checked, int from) {
    if (!checked.timed) return;
    sqlite3_bind_int64(stmt, from, checked.end);
    sqlite3_bind_int64(stmt, from + 1, checked.start);
}

// The count, or -1 (logged) when the store cannot be read: a failure never reads as no events.
int CountOn(const EventFilter& filter, const CheckedFilter& checked, qxSQLite& db) {
    std::string sql = "SELECT COUNT(*) AS cnt FROM events";
    AppendConditions(filter, checked, "WHERE", sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "GetEventCount: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        sqlite3_finalize(stmt);
        return -1;
    }
    BindTimes(stmt, checked, 1);
    int count = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int(stmt, 0);
    else
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "GetEventCount: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    sqlite3_finalize(stmt);
    return count;
}

// The page's text for an events store that cannot be read: SQLite's own message (the file's
// path stays in the log).
void StoreProblem(qxString* problem, const char* serverName, qxSQLite& db) {
    if (!problem) return;
    sqlite3* handle = db.GetHandle();
    problem->Sprintf("The alerts of %s cannot be read: %s. Please check the log for details", serverName,
                     handle ? sqlite3_errmsg(handle) : "unable to open database file");
}

// The type a row shows: an ended row (Stable or closed, down_count below 1) is Stable, whatever
// level its alert had reached; an open row its own type.
int ShownType(int64_t downCount, int type) { return downCount < 1 ? 1 : type; }

const char* TypeIcon(int type) {
    if (type == 3) return "<i class='no-hover-auto-pointer m-poly critical-event' title='Critical'></i>";
    if (type == 2) return "<i class='no-hover-auto-pointer m-triangle warning-event' title='Warning'></i>";
    return "<i class='no-hover-auto-pointer m-circle stable-event' title='Stable'></i>";
}

std::string Ago(int64_t t) {
    qxString text;
    EventDBMgr::FormatTimeAgo(t, text);
    return text.GetText();
}

const char* Text(sqlite3_stmt* stmt, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

// The counter's threshold of the level an alert reached: its Warning rule for a warning, its
// Critical rule for a critical alert; empty for any other level or an unknown counter.
std::string CrossedThreshold(int groupId, int counterId, int type) {
    const char* key = type == 3 ? "Critical" : type == 2 ? "Warning" : nullptr;
    CounterMgr* counters = key ? CounterMgr::PeekInstance() : nullptr;
    if (!counters) return std::string();
    qxDictionary details(0, qxDictionary::DeleteEntry);
    counters->GetCounterDetails(groupId, counterId, details);
    auto* part = static_cast<SourcePart*>(details.Find(key));
    return part ? std::string(part->text.GetText()) : std::string();
}

// The level an alert reached, for a row that no longer says it: a Stable row (type 1, and the
// closed row it becomes) keeps the notification flags of its alert, so Critical when any channel
// sent a Critical notice of it, else Warning when any sent a Warning one, else 0 (not known).
// Any other row's level is its type: an open row, and a row that ended without a notice (closed
// with the type its alert had reached).
int CrossedLevel(int type, const char* criticalSent, const char* warningSent) {
    if (type == 3 || type == 2) return type;
    auto any = [](const char* flags) {
        if (!flags || !strchr(flags, '{')) return false;
        for (int channel = 1; channel <= 5; ++channel)
            if (EventDBMgr::GetChannelCount(flags, channel) > 0) return true;
        return false;
    };
    return any(criticalSent) ? 3 : any(warningSent) ? 2 : 0;
}

// The unit of a counter's values (its YAxisUnit when that is one quoted text such as "\"%\"",
// without the quotes); empty when the counter names none or computes it.
std::string CounterUnit(int groupId, int counterId) {
    CounterMgr* counters = CounterMgr::PeekInstance();
    if (!counters) return std::string();
    qxDictionary details(0, qxDictionary::DeleteEntry);
    counters->GetCounterDetails(groupId, counterId, details);
    auto* part = static_cast<SourcePart*>(details.Find("YAxisUnit"));
    if (!part) return std::string();
    std::string text = part->text.GetText();
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    text.erase(0, first);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find_first_of("\"\\", 1) == text.size() - 1)
        return text.substr(1, text.size() - 2);
    return std::string();
}

// The entry of a listed server by directory id; false when there is none.
bool ServerByDir(const char* serverId, ConnectionDetails& server) {
    return g_ConfigMgr && serverId && *serverId && g_ConfigMgr->GetConnectionDetailsByDir(serverId, server);
}

}  // namespace

void EventDBMgr::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }

int64_t EventDBMgr::Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

int EventDBMgr::GetEventCount(const EventFilter& filter, qxSQLite& db) {
    CheckedFilter checked;
    if (!CheckFilter(filter, false, checked, "GetEventCount")) return -1;
    return CountOn(filter, checked, db);
}

bool EventDBMgr::GetAllEventDetails(const EventFilter& filter, qxString& out, qxString* problem) {
    CheckedFilter checked;
    if (!CheckFilter(filter, true, checked, "GetAllEventDetails")) return false;
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(filter.serverName.c_str(), server)) return false;
    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "UpdateEventTable")) {
        StoreProblem(problem, server.name.GetText(), db);
        return false;
    }

    const int count = CountOn(filter, checked, db);
    if (count < 0) {
        StoreProblem(problem, server.name.GetText(), db);
        return false;
    }
    if (count == 0) {
        out.SetAs("{\"total\":\"0\", \"page\":\"0\", \"records\":\"0\",\"first_seen\":[]}");
        return true;
    }
    const int rows = filter.rows;
    const int pages = count / rows + (count % rows ? 1 : 0);
    int page = filter.page;
    if (page <= 0) page = 1;
    if (page > pages) page = pages;
    int64_t offset = static_cast<int64_t>(page - 1) * rows;
    if (offset < 0) offset = 0;

    // A file from before the recoveries' record reads NULL for it.
    std::string sql =
        "SELECT first_seen, last_seen, c.group_id as group_id, c.counter_id as counter_id, down_count, type, grp, "
        "name, ignored_timestamp, value, critical_sent, warning_sent, ";
    sql += EventDBMgr::HasRecoveryColumn(db) ? "recovery_owed" : "NULL";
    sql += " FROM events e, group_master g, counter_master c WHERE e.group_id = g.group_id AND "
           "e.group_id = c.group_id AND e.counter_id = c.counter_id";
    AppendConditions(filter, checked, "AND", sql);
    sql += " ORDER BY ";
    // The type as the rows show it: an ended row sorts as Stable.
    if (strcmp(checked.column, "type") == 0) sql += "(CASE WHEN down_count < 1 THEN 1 ELSE type END)";
    else sql += checked.column;
    sql += " ";
    sql += checked.order;
    if (strcmp(checked.column, "grp") == 0) {
        sql += ", name ";
        sql += checked.order;
    }
    sql += " LIMIT ?, ?";

    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, server.name.GetText(),
                   "GetAllEventDetails: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        StoreProblem(problem, server.name.GetText(), db);
        sqlite3_finalize(stmt);
        return false;
    }
    BindTimes(stmt, checked, 1);
    const int next = checked.timed ? 3 : 1;
    sqlite3_bind_int64(stmt, next, offset);
    sqlite3_bind_int64(stmt, next + 1, rows);

    std::string arrays;
    int i = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char* grp = Text(stmt, 6);
        const char* name = Text(stmt, 7);
        if (!grp || !name) continue;
        ++i;
        const int64_t firstSeen = sqlite3_column_int64(stmt, 0);
        const int64_t lastSeen = sqlite3_column_int64(stmt, 1);
        const int gid = sqlite3_column_int(stmt, 2);
        const int cid = sqlite3_column_int(stmt, 3);
        const int64_t downCount = sqlite3_column_int64(stmt, 4);
        const int type = sqlite3_column_int(stmt, 5);
        const int64_t ignored = sqlite3_column_int64(stmt, 8);

        qxString action;
        int state;
        if (downCount < 1) {
            action.Sprintf("<span class='open'>Last seen on &nbsp;</span><span>%s</span>", Ago(lastSeen).c_str());
            state = -1;
        } else if (ignored != 0 && ignored >= firstSeen) {
            action.Sprintf("<div id='open_%d' title='Open alert' onclick='Qorval.Events.OpenEventAlert(event,%d,%d,%d);'"
                           "class='icon-s selected-option-with-text display-inline-flex'><i class='m-check'></i><span "
                           "class='padding-left-4'>Open</span></div><div id='close_%d' class='open' "
                           "onclick='Qorval.Events.CloseEventAlert(event,%d,%d,%d);' ></div><span id='closelabel_%d' "
                           "class='padding-left-16  padding-top-4 asap-regular regular-fontsize'>Closed on %s</span>",
                           i, gid, cid, i, i, gid, cid, i, i, Ago(ignored).c_str());
            state = 0;
        } else {
            action.Sprintf("<div id='open_%d' onclick='Qorval.Events.OpenEventAlert(event,%d,%d,%d);' "
                           "class='no-hover-auto-pointer'></div><div id='close_%d' title='Close alert' "
                           "onclick='Qorval.Events.CloseEventAlert(event,%d,%d,%d);' class='icon-s "
                           "selected-option-with-text display-inline-flex'/><i class='m-kill'></i><span "
                           "class='padding-left-4'>Close</span></div><span id='closelabel_%d' class='padding-left-16 "
                           "padding-top-4 asap-regular regular-fontsize'></span>",
                           i, gid, cid, i, i, gid, cid, i, i);
            state = 1;
        }
        const std::string label = std::string(grp) + " - " + name;
        // After the eight fields the page has always read: the value seen, the threshold of the
        // level the alert reached and the row's type (2 warning, 3 critical, 1 Stable); then the
        // times of the action cell as Unix seconds (last seen, closed on; 0 for none), so a page
        // shows them in its own zone, the unit of the value, and the level the alert reached
        // (for a Stable row the level whose threshold it had crossed, 0 when not known).
        const char* value = Text(stmt, 9);
        const int crossed = CrossedLevel(type, Text(stmt, 10), Text(stmt, 11));
        const int shown = ShownType(downCount, type);
        const std::string threshold = CrossedThreshold(gid, cid, crossed);
        const std::string unit = CounterUnit(gid, cid);
        // Last, the recovery the row still waits for, or never delivered (empty: none).
        const std::string undelivered = EventDBMgr::UndeliveredRecoveryText(downCount, Text(stmt, 12));
        qxString item;
        item.Sprintf("[\"%s\", \"%s\", \"%s\", \"%s\", \"%d\",\"%d\",\"%d\",\"%" PRId64 "\", \"%s\", \"%s\", \"%d\", "
                     "\"%" PRId64 "\", \"%" PRId64 "\", \"%s\", \"%d\", \"%s\"]",
                     TypeIcon(shown), Json(label.c_str()).c_str(), Json(Ago(firstSeen).c_str()).c_str(), action.GetText(),
                     gid, cid, state, firstSeen, Json(value && *value ? value : "(n/a)").c_str(),
                     Json(threshold.c_str()).c_str(), shown, lastSeen, ignored, Json(unit.c_str()).c_str(), crossed,
                     Json(undelivered.c_str()).c_str());
        if (!arrays.empty()) arrays += ",";
        arrays += item.GetText();
    }
    if (rc != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, server.name.GetText(),
                   "GetAllEventDetails: Unable to execute SQLite statement -- %s", db.GetErrorText());
        StoreProblem(problem, server.name.GetText(), db);
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_finalize(stmt);
    out.Sprintf("{\"total\":\"%d\", \"page\":\"%d\", \"records\":\"%d\",\"data\":[", pages, page, count);
    out.Add(arrays.c_str());
    out.Add("]}");
    return true;
}

bool EventDBMgr::GetEventDetails(const char* serverId, int groupId, int counterId, int64_t firstSeen, qxString& out) {
    ConnectionDetails server;
    if (!ServerByDir(serverId, server)) return false;
    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "UpdateEventTable")) return false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(),
                           "SELECT [grp], [name], [type], [mail_alert], [threshold], [value], [last_seen], "
                           "[ignored_timestamp], [critical_sent], [warning_sent], [down_count] FROM [events] a, "
                           "[group_master] c, [counter_master] d WHERE "
                           "a.[group_id]=? AND a.[counter_id]=? AND [first_seen] = ? AND a.[group_id]=c.[group_id] "
                           "AND a.[group_id]= d.[group_id] AND a.[counter_id]=d.[counter_id]",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, server.name.GetText(),
                   "GetEventDetails: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_int(stmt, 1, groupId);
    sqlite3_bind_int(stmt, 2, counterId);
    sqlite3_bind_int64(stmt, 3, firstSeen);
    std::string body = "[{";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto member = [&body](const char* name, const char* value) {
            body += "\"";
            body += name;
            body += "\":\"";
            body += Json(value);
            body += "\",";
        };
        if (const char* grp = Text(stmt, 0)) member("Group", grp);
        qxDictionary details(0, qxDictionary::DeleteEntry);
        if (CounterMgr* counters = CounterMgr::PeekInstance()) counters->GetCounterDetails(groupId, counterId, details);
        auto property = [&](const char* key, const char* name) {
            if (auto* part = static_cast<SourcePart*>(details.Find(key))) member(name, part->text.GetText());
        };
        property("Name", "Name");
        property("AdviceText", "AdviceText");
        member("Type", GetAlertTypeName(ShownType(sqlite3_column_int64(stmt, 10), sqlite3_column_int(stmt, 2))));
        property("MailAlert", "MailAlert");
        const std::string threshold = CrossedThreshold(
            groupId, counterId, CrossedLevel(sqlite3_column_int(stmt, 2), Text(stmt, 8), Text(stmt, 9)));
        if (!threshold.empty()) member("Threshold", threshold.c_str());
        const char* value = Text(stmt, 5);
        if (value && strcasecmp(value, "(n/a)") != 0) member("Value", value);
        const int64_t lastSeen = sqlite3_column_int64(stmt, 6);
        const int64_t ignored = sqlite3_column_int64(stmt, 7);
        if (lastSeen != 0) member("ClosedTime", Ago(lastSeen).c_str());
        if (ignored != 0) member("IgnoredTimestamp", Ago(ignored).c_str());
        // The same times as Unix seconds, and the unit of the value, for pages that show them
        // in their own zone.
        if (lastSeen != 0) member("LastSeen", std::to_string(lastSeen).c_str());
        if (ignored != 0) member("ClosedOn", std::to_string(ignored).c_str());
        const std::string unit = CounterUnit(groupId, counterId);
        if (!unit.empty()) member("Unit", unit.c_str());
        body += "\"GroupID\":\"" + std::to_string(groupId) + "\",";
        body += "\"CounterID\":\"" + std::to_string(counterId) + "\",";
        body.pop_back();
    }
    sqlite3_finalize(stmt);
    body += "}]";
    out.SetAs(body.c_str());
    return true;
}

bool EventDBMgr::EnableOrIgnoreAlert(const char* serverId, int groupId, int counterId, const char* ignoredValue,
                                     qxString& out) {
    ConnectionDetails server;
    if (!ServerByDir(serverId, server)) return false;
    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "EnableOrIgnoreAlert")) return false;
    const bool close = ignoredValue && strcmp(ignoredValue, "0") == 0;
    const int64_t value = close ? Now() : 0;
    const int64_t values[5] = {value, groupId, counterId, groupId, counterId};
    if (!RunBoundStatement(db,
                           "UPDATE [events] SET [ignored_timestamp]=? WHERE [group_id]=? AND [counter_id]=? AND "
                           "last_seen = (SELECT MAX(last_seen) FROM [events] WHERE [group_id]=? AND [counter_id]=?)",
                           values, 5, "EnableOrIgnoreAlert", server.name.GetText()))
        return false;
    if (close) FormatTimeAgo(value, out);
    return true;
}

bool EventDBMgr::OpenOrCloseAlerts(const ConnectionDetails& server, int groupId, int counterId, int value,
                                   qxString& out) {
    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "OpenOrCloseAlerts")) return false;
    std::string sql = "UPDATE [events] SET [ignored_timestamp]=? WHERE down_count > 0";
    const bool oneCounter = groupId != 0 && counterId != 0;
    if (oneCounter) sql += " AND [group_id] = ? AND [counter_id] = ? ";
    sql += value != 0 ? " AND ignored_timestamp != 0" : " AND ignored_timestamp = 0";
    const int64_t values[3] = {value != 0 ? 0 : Now(), groupId, counterId};
    if (!RunBoundStatement(db, sql.c_str(), values, oneCounter ? 3 : 1, "OpenOrCloseAlerts", server.name.GetText()))
        return false;
    if (sqlite3_changes(db.GetHandle()) == 0)
        out.SetAs(value != 0 ? "There are no closed events to open" : "There are no open events to close");
    return true;
}

bool EventDBMgr::FormatEventTime(int64_t eventTime, int64_t now, qxString& out) {
    const time_t a = static_cast<time_t>(eventTime);
    const time_t b = static_cast<time_t>(now);
    struct tm event {}, current {};
    localtime_r(&a, &event);
    localtime_r(&b, &current);
    const char* format = "%b  %d, %y %H:%M";
    if (event.tm_year == current.tm_year) {
        format = event.tm_mon == current.tm_mon && event.tm_mday == current.tm_mday ? "%H:%M" : "%b %d, %H:%M ";
    }
    char text[50];
    const size_t n = strftime(text, sizeof text, format, &event);
    text[n] = 0;
    out.SetAs(text);
    return true;
}

bool EventDBMgr::FormatTimeAgo(int64_t t, qxString& out) {
    if (t == 0) return false;
    const int64_t now = Now();
    qxString date;
    FormatEventTime(t, now, date);
    const bool past = now >= t;
    double elapsed = past ? static_cast<double>(now - t) : 0.0;
    static const char* const kUnits[] = {"second", "minute", "hour", "day", "week", "month", "year"};
    static const double kLimits[] = {60, 60, 24, 7, 4.35, 12};
    int unit = 0;
    while (unit < 6 && elapsed >= kLimits[unit]) {
        elapsed /= kLimits[unit];
        ++unit;
    }
    long long number = static_cast<long long>(std::floor(elapsed + 0.5));
    if (unit == 0) {
        unit = 1;
        number = 0;
    }
    std::string unitText = kUnits[unit];
    if (number != 1) unitText += "s";
    out.Sprintf("%s (%lld %s %s)", date.GetText(), number, unitText.c_str(), past ? "ago" : "");
    return true;
}
