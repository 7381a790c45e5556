// qv_countersdef: builds the shipped counter definition file from its text sources.
//
//   qv_countersdef <source dir> <init script> <output> [<helper script> [<content document>]]
//
// A source directory holds "properties.txt" (the property catalogue, one "<id> <script|text>
// <name>" a line) and one "*.txt" file per counter group, in the "name: value" format of
// tools/deffile:
//
//   group: 2              starts the group (id 1..999)
//   type: 0               0 monitors, 1 dashboard MySQL charts, 2 dashboard system charts, 3 realtime
//   name: Connections
//   sequence: 2000        unique among the groups of one type
//   counter: 1            starts a counter of the group (id 1..999)
//   name: Connection usage
//   sequence: 1000        unique within the group
//   enabled: 1            optional, 1 when left out
//   Value: ...            any other name is a property of the catalogue, spelt exactly
//
// "functions.txt" holds the generic functions (script helpers every evaluation defines before
// "js/init.js"), "dashboards.txt" the shipped dashboards:
//
//   function: 1           id 1..999
//   name: QvPct           a script identifier, unique
//   param: part, whole    a comma list of identifiers (may be empty)
//   body: ...             the function body
//
//   dashboard: 1          id 1..999
//   name: Overview        unique
//   mysql_charts: 1       chart ids of the MySQL chart group (23), comma-separated
//   system_charts: 1      chart ids of the system chart group (24)
//   multiserver: 300,400  chart size of the multi-server view, "height,width"
//   chart: 1 23 1 320 430 a single-view row: row id (1..999, unique), chart group, chart id,
//                         height, width; the chart must be listed and exist
//
// With a helper script path the script "js/helperfunctions.js" of the shipped functions is
// written there (the text CounterMgr builds from the same rows), for the resource pack (an empty
// path writes none). With a content document path the Markdown list of the content is written
// there: "content-notes.md" of the source directory, then every counter with its formula and
// thresholds, the dashboards and the functions (docs/default-content.md is made this way).
//
// The lint (Lint) fails on: a script property that does not compile as ES5 on its own, a monitor
// without DocText or AdviceText, a counter that reads leaves of both Qorval.MySQL and
// Qorval.System, a dotted name of four or more parts that the variable pattern of the history
// pages would not take whole (so its value would not be prefetched), a bracket access into the
// Qorval tree, a generic function that names Qorval, and a realtime counter that reads anything but
// Qorval.MySQL.GlobalStatus (profiler session files hold global status only).
//
// The file is made with the same table texts the user copy gets (CounterMgr), each counter's
// md5 by the digest the conflict marking computes, and every object statement (built by
// CounterGroup from the rows written) and the init script must compile in the script engine.
// Exit status 0 when the file was written (through "<output>.tmp" and a rename); 1 with one
// line per fault on standard error, each naming the file, the group and the counter, and no
// output, otherwise.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxsqlite.h"
#include "tools/deffile/deffile.h"

namespace {

// One line of the catalogue. The id must be above 0, which leaves 0 free to mean "no such
// property" in Check. isJs is 1 for the kind "script" and 0 for "text", and Lint compiles and
// scans the value of a property just when it is 1.
struct Property {
    int id = 0;
    int isJs = 0;
    std::string name;
};

// A counter as read, before any check. The id stays -1 when its number does not parse, and
// hasSequence is kept apart because 0 is a sequence a source may give. The values refer to
// properties by id, so the catalogue must be read before the first counter.
struct SourceCounter {
    int id = -1;
    std::string name;
    int sequence = 0;
    bool hasSequence = false;
    int enabled = 1;
    std::vector<std::pair<int, std::string>> values;  // property id, value
    std::string where;                                // "file:line"
};

// A generic function as written. ReadRecords fills id and where, so both members must keep these
// names here and in SourceDashboard.
struct SourceFunction {
    int id = -1;
    std::string name;
    std::string param;
    std::string body;
    std::string where;
};

// The chart is a counter id inside the given group; HasCounter looks it up that way.
struct SourceChartRow {
    int id = 0, group = 0, chart = 0, height = 0, width = 0;
};

// The two chart lists and the size stay the text of the source and go into the database unchanged.
// ListHolds takes a list apart when a chart row has to be checked against it.
struct SourceDashboard {
    int id = -1;
    std::string name;
    std::string mysqlCharts;
    std::string systemCharts;
    std::string multiSize;
    std::vector<SourceChartRow> rows;
    std::string where;
};

// The start values double as "not given" marks: an id below 0 means that no group line has been
// accepted yet, and a type of -1 is outside 0 to 3, so Check reports a group without a type.
struct SourceGroup {
    int id = -1;
    int type = -1;
    std::string name;
    int sequence = 0;
    bool hasSequence = false;
    int enabled = 1;
    std::vector<SourceCounter> counters;
    std::string where;
};

// Strips blanks, tabs and carriage returns at both ends, so a line of a CRLF file reads like any
// other: "12 script Value\r" gives "12 script Value". Newlines are not stripped; a text of several
// lines keeps its line breaks.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The range is checked on the long long before the cast, so a larger number is refused rather than
// cut down to an int. On failure out is left as it was; the callers rely on this, as an id that
// does not parse keeps its -1.
bool ParseInt(const std::string& text, int& out) {
    long long value = 0;
    if (!deffile::ParseInt(text, value) || value < -2147483647LL || value > 2147483647LL) return false;
    out = static_cast<int>(value);
    return true;
}

// False means the file could not be opened. An empty file succeeds with no lines, and lines are
// appended to what the caller's vector already holds.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

// Receives the text of a script error from Reporter. An empty message lets the next error in, so a
// result used for several scripts must be reset before each run.
struct CompileResult {
    std::string message;
};

// The engine calls this on a script error, and the context's owner pointer leads back to the
// caller's CompileResult. The first message wins because later ones tend to follow from it; a null
// message is replaced by a fixed text so that the result does not look like a success.
void Reporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    auto* result = static_cast<CompileResult*>(cx->GetOwner());
    if (result && result->message.empty()) result->message = message ? message : "script error";
}

// Holds the whole source in memory and turns it into the database. The calls have an order:
// ReadProperties first, since group files resolve their keys through the catalogue, then the other
// readers, then Check, CheckFunctionsAndDashboards and Lint, then Write, and last
// CompileStatements on the written file. Faults go to one shared list and mostly do not stop a
// step, so a single run reports as many as it can.
class Builder {
public:
    // The list is held by reference, so it must outlive the builder. An empty list is what Write
    // and ReadProperties report as success, so it should be empty at the start.
    explicit Builder(std::vector<std::string>& errors) : m_errors(errors) {}

    // Goes through the whole catalogue even after a bad line, then returns false if the error list
    // holds anything.
    bool ReadProperties(const std::string& path) {
        std::vector<std::string> lines;
        if (!ReadLines(path, lines)) return Fail(path + ": cannot be read");
        std::set<int> ids;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = Trim(lines[i]);
            // Blank lines and lines that start with "#" after trimming are skipped, but still
            // count in the line number of a message.
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            // The fourth word is read just to find out whether there is one. "12 text My Name"
            // puts "Name" into extra and is refused, so a property name cannot contain a blank.
            std::string id, kind, name, extra;
            words >> id >> kind >> name >> extra;
            Property property;
            // The index starts at 0 and editors count from 1, hence the addition.
            std::string where = path + ":" + std::to_string(i + 1);
            if (!ParseInt(id, property.id) || property.id <= 0 || (kind != "script" && kind != "text") || name.empty() ||
                !extra.empty()) {
                Fail(where + ": expected \"<id> <script|text> <name>\"");
                continue;
            }
            property.isJs = kind == "script";
            property.name = name;
            // The id is tested through the set and the name through the map. Group files look a
            // property up by name and the content rows store its id, so either one given twice
            // would make a value ambiguous.
            if (!ids.insert(property.id).second || m_properties.count(name)) {
                Fail(where + ": property " + name + " or its id " + id + " is given twice");
                continue;
            }
            m_properties[name] = property;
        }
        return m_errors.empty();
    }

    // Reads one group with its counters. Position gives the shared keys their meaning: name,
    // sequence and enabled belong to the group until the first "counter" line, and to the latest
    // counter after it. A group with wrong values is still stored, so that Check can report more
    // about it in the same run.
    void ReadGroupFile(const std::string& path) {
        deffile::Fields fields;
        std::string error;
        if (!deffile::ReadFields(path, fields, error)) {
            Fail(error);
            return;
        }
        SourceGroup group;
        group.where = path;
        // Null while the group's own lines are read. It points into group.counters, whose elements
        // can move when the vector grows, so it has to be set anew after each emplace_back.
        SourceCounter* counter = nullptr;
        for (auto& field : fields) {
            const std::string& key = field.first;
            const std::string& value = field.second;
            std::string where = path + ": ";
            if (key == "group") {
                // A second group line is reported and skipped; the lines after it still go to the
                // first group or its latest counter.
                if (group.id >= 0) {
                    Fail(where + "a file holds one group");
                    continue;
                }
                if (!ParseInt(value, group.id)) Fail(where + "group: expected a number");
                continue;
            }
            // Without an id there is nothing to attach the lines to, so the reader gives up on
            // this file and does not store the group. A group line whose number did not parse or
            // is negative ends here too.
            if (group.id < 0) {
                Fail(where + "the file must start with \"group: <id>\"");
                return;
            }
            if (key == "counter") {
                group.counters.emplace_back();
                counter = &group.counters.back();
                counter->where = path;
                // The counter was added before its number was parsed, so on a bad number the
                // following lines still have a counter to go to and do not cause misleading
                // messages.
                if (!ParseInt(value, counter->id)) Fail(where + Context(group, nullptr) + "counter: expected a number");
                continue;
            }
            // This test and the next one come before the property lookup, so a catalogue property
            // called "name", "sequence", "enabled" or "type" could not be given a value in a group
            // file.
            if (key == "name") {
                (counter ? counter->name : group.name) = value;
                continue;
            }
            // These three share the number parsing. For enabled, any number other than 0 is stored
            // as 1.
            if (key == "sequence" || key == "enabled" || key == "type") {
                int number = 0;
                if (!ParseInt(value, number)) {
                    Fail(where + Context(group, counter) + key + ": expected a number");
                    continue;
                }
                if (key == "type") {
                    if (counter) Fail(where + Context(group, counter) + "type belongs to the group");
                    group.type = number;
                } else if (key == "sequence") {
                    (counter ? counter->sequence : group.sequence) = number;
                    (counter ? counter->hasSequence : group.hasSequence) = true;
                } else {
                    (counter ? counter->enabled : group.enabled) = number ? 1 : 0;
                }
                continue;
            }
            // Before the first counter there is no place for a property value, so any other key at
            // group level is an error.
            if (!counter) {
                Fail(where + Context(group, nullptr) + "unknown group key " + key);
                continue;
            }
            // The map lookup is exact, including upper and lower case: "doctext" is not "DocText"
            // and is reported as unknown.
            auto property = m_properties.find(key);
            if (property == m_properties.end()) {
                Fail(where + Context(group, counter) + "unknown property name " + key);
                continue;
            }
            // The comparison is by property id among this counter's values only; other counters
            // may of course give the same property.
            for (auto& held : counter->values) {
                if (held.first == property->second.id) Fail(where + Context(group, counter) + key + " is given twice");
            }
            counter->values.emplace_back(property->second.id, value);
        }
        // Reached when the file had no fields, or when a group line without a valid id was the
        // last one.
        if (group.id < 0) {
            Fail(path + ": no \"group: <id>\"");
            return;
        }
        // The group is moved, which ends the use of the counter pointer above.
        m_groups.push_back(std::move(group));
    }

    // A file of records, each started by "<startKey>: <id>"; field takes every other line.
    template <class Record>
    void ReadRecords(const std::string& path, const std::string& startKey, std::vector<Record>& records,
                     const std::function<void(Record&, const std::string&, const std::string&, const std::string&)>&
                         field) {
        // Shared by functions and dashboards. A Record needs the members id and where; everything
        // else about its keys is left to the callback. Records are appended to the vector, and an
        // unreadable file adds none.
        deffile::Fields fields;
        std::string error;
        if (!deffile::ReadFields(path, fields, error)) {
            Fail(error);
            return;
        }
        for (auto& entry : fields) {
            if (entry.first == startKey) {
                // A new record is stored even if its id does not parse. It then keeps the id -1,
                // which the range check reports later as well.
                records.emplace_back();
                records.back().where = path;
                if (!ParseInt(entry.second, records.back().id)) Fail(path + ": " + startKey + ": expected a number");
                continue;
            }
            // A line before the first start key has no record to go to, so the rest of the file is
            // not read.
            if (records.empty()) {
                Fail(path + ": the file must start with \"" + startKey + ": <id>\"");
                return;
            }
            // The second argument is a ready message prefix such as "<path>: function 3: ", so
            // that the callback can report a fault without knowing the file.
            field(records.back(), path + ": " + startKey + " " + std::to_string(records.back().id) + ": ", entry.first,
                  entry.second);
        }
    }

    // Keys are taken in any order and missing ones leave an empty string. An empty param is a
    // function without parameters; an empty body is refused later by CheckFunctionsAndDashboards.
    void ReadFunctions(const std::string& path) {
        ReadRecords<SourceFunction>(path, "function", m_functions,
                                    [this](SourceFunction& function, const std::string& context, const std::string& key,
                                           const std::string& value) {
                                        if (key == "name")
                                            function.name = value;
                                        else if (key == "param")
                                            function.param = value;
                                        else if (key == "body")
                                            function.body = value;
                                        else
                                            Fail(context + "unknown key " + key);
                                    });
    }

    // Stores the dashboards without looking at the charts they name. Those are counters of group
    // files, which Build reads afterwards, so the cross-checks have to wait for
    // CheckFunctionsAndDashboards.
    void ReadDashboards(const std::string& path) {
        ReadRecords<SourceDashboard>(
            path, "dashboard", m_dashboards,
            [this](SourceDashboard& dashboard, const std::string& context, const std::string& key,
                   const std::string& value) {
                if (key == "name") {
                    dashboard.name = value;
                } else if (key == "mysql_charts") {
                    dashboard.mysqlCharts = value;
                } else if (key == "system_charts") {
                    dashboard.systemCharts = value;
                } else if (key == "multiserver") {
                    dashboard.multiSize = value;
                } else if (key == "chart") {
                    std::istringstream words(value);
                    // Five words are wanted and the sixth shows whether there are too many. "1 23
                    // 1 320 430" becomes row 1, chart 1 of group 23, height 320 and width 430, and
                    // w[5] stays empty.
                    std::string w[6];
                    words >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> w[5];
                    SourceChartRow row;
                    if (!w[5].empty() || !ParseInt(w[0], row.id) || !ParseInt(w[1], row.group) ||
                        !ParseInt(w[2], row.chart) || !ParseInt(w[3], row.height) || !ParseInt(w[4], row.width))
                        Fail(context + "chart: expected \"<row id> <group> <chart> <height> <width>\"");
                    else
                        dashboard.rows.push_back(row);
                } else {
                    Fail(context + "unknown key " + key);
                }
            });
    }

    // Ids, names and parameter lists of the functions; listed and existing charts of the
    // dashboards.
    void CheckFunctionsAndDashboards() {
        // Needs the groups to be loaded, because a dashboard row is checked against the real
        // counters. Every fault is added to the list and the loops go on.
        std::set<int> ids;
        std::set<std::string> names;
        for (const SourceFunction& function : m_functions) {
            std::string context = function.where + ": function " + std::to_string(function.id) + ": ";
            if (function.id <= 0 || function.id >= 1000) Fail(context + "shipped function ids are 1 to 999");
            if (!ids.insert(function.id).second) Fail(context + "the id is used twice");
            if (!CounterMgr::IsScriptIdentifier(function.name.c_str()))
                Fail(context + "the name must be a script identifier");
            // Function names are compared exactly, as script identifiers are case-sensitive: QvPct
            // and qvpct are two functions.
            if (!names.insert(function.name).second) Fail(context + "the name " + function.name + " is used twice");
            if (!CounterMgr::IsParameterList(function.param.c_str()))
                Fail(context + "param must be a comma list of identifiers");
            if (function.body.empty()) Fail(context + "no body");
        }
        // The set of row ids lies outside the dashboard loop on purpose: the rows of all
        // dashboards share one table, so row 1 may occur in one dashboard only.
        std::set<int> dashboardIds, rowIds;
        std::set<std::string> dashboardNames;
        for (const SourceDashboard& dashboard : m_dashboards) {
            std::string context = dashboard.where + ": dashboard " + std::to_string(dashboard.id) + ": ";
            if (dashboard.id <= 0 || dashboard.id >= 1000) Fail(context + "shipped dashboard ids are 1 to 999");
            if (!dashboardIds.insert(dashboard.id).second) Fail(context + "the id is used twice");
            if (dashboard.name.empty()) Fail(context + "no name");
            // Dashboard names are compared in lower case, so "Overview" and "overview" count as
            // the same name.
            if (!dashboardNames.insert(Lower(dashboard.name)).second) Fail(context + "the name is used twice");
            for (const SourceChartRow& row : dashboard.rows) {
                std::string where = context + "chart row " + std::to_string(row.id) + ": ";
                if (row.id <= 0 || row.id >= 1000) Fail(where + "shipped row ids are 1 to 999");
                if (!rowIds.insert(row.id).second) Fail(where + "the row id is used twice");
                if (row.group != 23 && row.group != 24) Fail(where + "the chart group is 23 or 24");
                // Group 23 is checked against the MySQL list and any other group against the
                // system list. A wrong group number has already been reported by then, and may add
                // a second message here.
                const std::string& list = row.group == 23 ? dashboard.mysqlCharts : dashboard.systemCharts;
                if (!ListHolds(list, row.chart)) Fail(where + "the chart is not in the dashboard's list");
                // Being listed and existing are separate conditions: the list is free text of the
                // source, while HasCounter looks for the counter itself.
                if (!HasCounter(row.group, row.chart)) Fail(where + "no such chart");
                if (row.height <= 0 || row.width <= 0) Fail(where + "height and width must be positive");
            }
        }
    }

    // The helper script of the shipped functions, by CounterMgr's own text builder in its key
    // order.
    std::string HelperScript() {
        // Builds the text from the functions in memory. CompileStatements and Build both call
        // this, so the script that was tested is the same text as the one written out. The
        // dictionary puts the pieces in the order of their keys, whatever their order in the
        // source file.
        qxDictionary ordered(0, qxDictionary::DeleteEntry);
        for (const SourceFunction& function : m_functions) {
            std::string text;
            CounterMgr::AppendHelperFunction(text, function.name.c_str(), function.param.c_str(), function.body.c_str());
            ordered.Insert(CounterMgr::GenericFunctionKey(function.name.c_str(), function.id).c_str(),
                           new qxString(text.c_str()));
        }
        std::string script;
        for (qxDictionaryIterator it(ordered); !it.IsEnd(); it.Next())
            script += static_cast<qxString*>(it.GetValue())->GetText();
        return script;
    }

    // Checks what can be judged from groups and counters alone: id ranges, duplicates, missing
    // names and sequences, and the two properties a chart needs. It changes no group and reports
    // every fault it meets.
    void Check() {
        std::set<int> groupIds;
        // A sequence has to be unique within a type, so the pair is the key: a group of type 0 and
        // one of type 3 may both use 2000, but two groups of type 0 may not.
        std::set<std::pair<int, int>> groupSequences;
        for (const SourceGroup& group : m_groups) {
            std::string context = group.where + ": " + Context(group, nullptr);
            if (group.id <= 0 || group.id >= 1000) Fail(context + "shipped group ids are 1 to 999");
            if (!groupIds.insert(group.id).second) Fail(context + "the group id is used twice");
            if (group.type < 0 || group.type > 3) Fail(context + "type must be 0, 1, 2 or 3");
            if (group.name.empty()) Fail(context + "no name");
            // A missing sequence is stored as 0, so two groups of one type that both lack it are
            // also reported as duplicates by the next test.
            if (!group.hasSequence) Fail(context + "no sequence");
            if (!groupSequences.insert({group.type, group.sequence}).second)
                Fail(context + "the sequence " + std::to_string(group.sequence) + " is used twice in group type " +
                     std::to_string(group.type));
            // Made anew for each group, so counter 1 with sequence 1000 may appear in every group.
            std::set<int> counterIds, counterSequences;
            for (const SourceCounter& counter : group.counters) {
                std::string where = counter.where + ": " + Context(group, &counter);
                if (counter.id <= 0 || counter.id >= 1000) Fail(where + "shipped counter ids are 1 to 999");
                if (!counterIds.insert(counter.id).second) Fail(where + "the counter id is used twice");
                if (counter.name.empty()) Fail(where + "no name");
                if (!counter.hasSequence) Fail(where + "no sequence");
                if (!counterSequences.insert(counter.sequence).second)
                    Fail(where + "the sequence " + std::to_string(counter.sequence) + " is used twice in the group");
                if (group.type >= 1 && group.type <= 3) {
                    // The types 1 to 3 are charts. Only the presence of the two properties is
                    // tested here; whether their scripts compile is for Lint.
                    bool caption = false, values = false;
                    for (auto& value : counter.values) {
                        // If the catalogue has no such name, the map returns a fresh entry with id
                        // 0. Values never hold id 0, since catalogue ids start at 1, so the flag
                        // stays false and the chart is reported.
                        caption |= value.first == m_properties["SeriesCaption"].id;
                        values |= value.first == m_properties["SeriesValues"].id;
                    }
                    if (!caption || !values) Fail(where + "a chart needs SeriesCaption and SeriesValues");
                }
            }
        }
    }

    // Creates the database at the given path and fills it from memory. The order matters at one
    // point: the digests are computed from stored rows, so counters and content go in first and
    // md5 is updated in a second pass. SQL faults are collected and the return value tells whether
    // the error list is empty.
    bool Write(const std::string& path) {
        // Removes what an interrupted run may have left, so that the tables are created in a new
        // file.
        unlink(path.c_str());
        qxSQLite db;
        if (!db.Open(path.c_str(), 1, 10000)) return Fail(path + ": cannot be created");
        qxString error;
        // The result of this helper is not needed by its callers below; a failure is on the error
        // list and makes Write return false at the end.
        auto exec = [&](const char* sql) {
            if (!db.Exec(sql, error)) Fail(std::string("SQLite: ") + error.GetText());
            return m_errors.empty();
        };
        // One transaction around all inserts spares SQLite a commit to disk for each row.
        exec("BEGIN");
        // The list ends with a null pointer. A statement that mentions `pristine_db` refers to a
        // second database, which is not attached here, so CounterMgr::kPropertyTable is executed
        // in its place.
        for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
            exec(strstr(*sql, "`pristine_db`") ? CounterMgr::kPropertyTable : *sql);
        sqlite3_stmt* stmt = nullptr;
        // The version values come from CounterMgr's constants, so the file carries the same schema
        // version the manager is built with.
        db.Prepare(&stmt, "INSERT INTO schema_version VALUES (?, ?, ?)");
        db.BindText(&stmt, 1, CounterMgr::kSchemaText);
        db.BindText(&stmt, 2, CounterMgr::kSchemaMajor);
        db.BindText(&stmt, 3, CounterMgr::kSchemaMinor);
        Step(db, &stmt);
        db.Prepare(&stmt, "INSERT INTO property_master (property_id, property_name, property_is_js) VALUES (?, ?, ?)");
        // The map is sorted by name, so the rows are inserted in name order and not in the order
        // of the catalogue file.
        for (auto& entry : m_properties) {
            db.BindInt(&stmt, 1, entry.second.id);
            db.BindText(&stmt, 2, entry.second.name.c_str());
            db.BindInt(&stmt, 3, entry.second.isJs);
            Step(db, &stmt);
        }
        // The dirty column is a constant 0 in the statement, so there are five parameters for six
        // columns.
        db.Prepare(&stmt, "INSERT INTO group_master (group_id, group_type, group_name, enabled, dirty, sequence_id) "
                          "VALUES (?, ?, ?, ?, 0, ?)");
        for (const SourceGroup& group : m_groups) {
            db.BindInt(&stmt, 1, group.id);
            db.BindInt(&stmt, 2, group.type);
            db.BindText(&stmt, 3, group.name.c_str());
            db.BindInt(&stmt, 4, group.enabled);
            db.BindInt(&stmt, 5, group.sequence);
            Step(db, &stmt);
        }
        // Counters and their values are written in one nested loop, so two prepared statements
        // have to be alive at the same time.
        sqlite3_stmt* content = nullptr;
        db.Prepare(&stmt, "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled) "
                          "VALUES (?, ?, ?, ?, ?)");
        db.Prepare(&content, "INSERT INTO content (group_id, counter_id, property_id, value) VALUES (?, ?, ?, ?)");
        for (const SourceGroup& group : m_groups) {
            for (const SourceCounter& counter : group.counters) {
                db.BindInt(&stmt, 1, counter.id);
                db.BindInt(&stmt, 2, group.id);
                db.BindInt(&stmt, 3, counter.sequence);
                db.BindText(&stmt, 4, counter.name.c_str());
                db.BindInt(&stmt, 5, counter.enabled);
                Step(db, &stmt);
                // A property the source left out gets no content row; there is no row with an
                // empty value in its place.
                for (auto& value : counter.values) {
                    db.BindInt(&content, 1, group.id);
                    db.BindInt(&content, 2, counter.id);
                    db.BindInt(&content, 3, value.first);
                    db.BindText(&content, 4, value.second.c_str());
                    Step(db, &content);
                }
            }
        }
        db.Finalize(&content);
        // Each md5 by the very digest the conflict marking recomputes from a user copy.
        db.Prepare(&stmt, "UPDATE counter_master SET md5 = ? WHERE group_id = ? AND counter_id = ?");
        // ComputeCounterDigest gets the address of this statement on every call, so it can be kept
        // from one counter to the next. It starts as null and is finalized after the loop.
        sqlite3_stmt* seed = nullptr;
        for (const SourceGroup& group : m_groups) {
            for (const SourceCounter& counter : group.counters) {
                qxString md5;
                // Reads the rows inserted above. They are not committed yet, but the same
                // connection sees its own changes.
                if (!CounterMgr::ComputeCounterDigest(db, &seed, group.id, counter.id, md5))
                    Fail(std::string("SQLite: ") + db.GetErrorText());
                db.BindText(&stmt, 1, md5);
                db.BindInt(&stmt, 2, group.id);
                db.BindInt(&stmt, 3, counter.id);
                Step(db, &stmt);
            }
        }
        db.Finalize(&seed);
        db.Prepare(&stmt, "INSERT INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) VALUES (?, ?, ?, ?)");
        for (const SourceFunction& function : m_functions) {
            db.BindInt(&stmt, 1, function.id);
            db.BindText(&stmt, 2, function.name.c_str());
            db.BindText(&stmt, 3, function.param.c_str());
            db.BindText(&stmt, 4, function.body.c_str());
            Step(db, &stmt);
        }
        // Dashboard and chart row inserts alternate, which again takes a second statement.
        sqlite3_stmt* row = nullptr;
        db.Prepare(&stmt, "INSERT INTO dashboard_master (id, dashboard_name, mysql_charts, system_charts, "
                          "multiserver_height_width) VALUES (?, ?, ?, ?, ?)");
        db.Prepare(&row, "INSERT INTO dashboard_singleview (id, dashboard_id, chart_group_id, chart_id, height, width) "
                         "VALUES (?, ?, ?, ?, ?, ?)");
        for (const SourceDashboard& dashboard : m_dashboards) {
            db.BindInt(&stmt, 1, dashboard.id);
            db.BindText(&stmt, 2, dashboard.name.c_str());
            db.BindText(&stmt, 3, dashboard.mysqlCharts.c_str());
            db.BindText(&stmt, 4, dashboard.systemCharts.c_str());
            db.BindText(&stmt, 5, dashboard.multiSize.c_str());
            Step(db, &stmt);
            for (const SourceChartRow& chart : dashboard.rows) {
                // The order must match the column list of the INSERT: id, dashboard_id,
                // chart_group_id, chart_id, height, width. SQLite counts parameters from 1, so
                // values[0] is bound as parameter 1.
                const int values[] = {chart.id, dashboard.id, chart.group, chart.chart, chart.height, chart.width};
                for (int i = 0; i < 6; ++i) db.BindInt(&row, i + 1, values[i]);
                Step(db, &row);
            }
        }
        db.Finalize(&row);
        db.Finalize(&stmt);
        // The commit is attempted even after a failed insert. That does no harm to the output,
        // because Build deletes the temporary file when the error list is not empty.
        exec("COMMIT");
        return m_errors.empty();
    }

    // Every object statement compiles; they are read back from the file as the manager reads them.
    void CompileStatements(const std::string& path, const char* initScript) {
        // Tests three kinds of script in the engine: the init script, the helper functions, and
        // the statement of each counter. It returns nothing; faults reach the caller through the
        // error list.
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(64u << 20, 10000));
        if (!runtime) {
            Fail("the script engine cannot be started");
            return;
        }
        // Without an init script this test is left out and the others still run.
        if (initScript) {
            std::ifstream in(initScript, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The stream is in a failed state here if the file could not be opened. Reading
            // through buffer iterators does not set that state at the end of the file, so an
            // existing but empty script passes on as empty text.
            if (!in && text.empty()) {
                Fail(std::string(initScript) + ": cannot be read");
            } else {
                CompileResult result;
                // The init script gets a context of its own and is really executed at top level,
                // not just compiled. What it defines is not visible to the scripts tested below.
                qxJSContext cx(runtime.get(), Reporter, &result);
                if (!cx.EvaluateScript(text.c_str(), static_cast<int>(text.size()), initScript, 1, nullptr))
                    Fail(std::string(initScript) + ": " + result.message);
            }
        }
        // The same text that Build may write as the helper script. Running it defines the
        // functions; their bodies are compiled but not called.
        if (!m_functions.empty()) {
            std::string script = HelperScript();
            CompileResult result;
            qxJSContext cx(runtime.get(), Reporter, &result);
            if (!cx.EvaluateScript(script.c_str(), static_cast<int>(script.size()), "functions.txt", 1, nullptr))
                Fail("functions.txt: the generic functions do not compile: " + result.message);
        }
        qxSQLite db;
        if (!db.Open(path.c_str(), 1, 10000)) return;
        // A function expression only compiles: one context serves every statement.
        CompileResult result;
        qxJSContext cx(runtime.get(), Reporter, &result);
        for (const SourceGroup& source : m_groups) {
            // The group object takes name, type and sequence from the source but loads its
            // counters from the database, so the test covers the stored rows and not the values in
            // memory.
            CounterGroup group(source.id, source.name.c_str());
            group.SetType(source.type);
            group.SetSequence(source.sequence);
            group.LoadCounters(&db, 0, 0);
            for (const SourceCounter& counter : source.counters) {
                qxString statement;
                group.GetCounterScript(counter.id, statement);
                // The line break before the closing brace is needed: if a statement ends with a
                // "//" comment, the comment would otherwise swallow "})" and a valid statement
                // would fail.
                std::string wrapped = "(function () {\n" + std::string(statement.GetText()) + "\n})";
                // Reporter keeps the first message, so without this reset a second faulty counter
                // would be reported with the text of the first.
                result = CompileResult();
                if (!cx.EvaluateScript(wrapped.c_str(), static_cast<int>(wrapped.size()), counter.where.c_str(), 1,
                                       nullptr))
                    Fail(counter.where + ": " + Context(source, &counter) + "the statement does not compile: " +
                         result.message);
            }
        }
    }

    // The content rules of the shipped counters and functions (see the head of this file).
    void Lint() {
        // Works on the source in memory, so it can run before anything is written. Script
        // properties are compiled one at a time, which ties an error to its property;
        // CompileStatements later tests the statements put together from them.
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(64u << 20, 10000));
        if (!runtime) {
            Fail("the script engine cannot be started");
            return;
        }
        // The counters store property ids, while the rules are about names, so the catalogue is
        // turned round here.
        std::map<int, std::string> names;
        for (auto& entry : m_properties) names[entry.second.id] = entry.first;
        // A function expression only compiles: one context serves every property.
        CompileResult result;
        qxJSContext cx(runtime.get(), Reporter, &result);
        for (const SourceGroup& group : m_groups) {
            for (const SourceCounter& counter : group.counters) {
                std::string where = counter.where + ": " + Context(group, &counter);
                // Collected over all properties of one counter and judged after the loop, since
                // the MySQL and System names may stand in different properties.
                bool doc = false, advice = false, mysql = false, system = false;
                for (auto& value : counter.values) {
                    const std::string& name = names[value.first];
                    // A text of blanks alone counts as missing.
                    doc |= name == "DocText" && !Trim(value.second).empty();
                    advice |= name == "AdviceText" && !Trim(value.second).empty();
                    // Text properties end here, so prose may mention the tree without breaking the
                    // rules on names.
                    if (!m_properties[name].isJs) continue;
                    // Placing the value inside "return ( ... )" demands a single expression: "a >
                    // 1" or a function expression passes, while "var a = 1;" fails. The line
                    // breaks keep a closing "//" comment from hiding the bracket.
                    std::string wrapped = "(function () {\nreturn (\n" + value.second + "\n);\n})";
                    result = CompileResult();
                    if (!cx.EvaluateScript(wrapped.c_str(), static_cast<int>(wrapped.size()), counter.where.c_str(), 1,
                                           nullptr))
                        Fail(where + name + " does not parse as ES5: " + result.message);
                    // The search works on plain text, so names inside string literals and script
                    // comments of the value are examined too.
                    for (const DottedName& dotted : DottedNames(value.second)) {
                        const std::string text = value.second.substr(dotted.begin, dotted.end - dotted.begin);
                        if (dotted.bracket) Fail(where + name + ": a bracket access into the tree after " + text);
                        // A leaf has four parts, as in Qorval.MySQL.GlobalStatus.Uptime. Names
                        // with fewer parts stand for a branch and are not held against the
                        // pattern.
                        if (dotted.parts >= 4 && !TakenWhole(text))
                            Fail(where + name + ": the variable pattern would cut " + text + " short");
                        // The numbers 13, 14 and 26 are the lengths of the compared prefixes
                        // including the last dot, and must be changed together with the texts.
                        if (dotted.parts >= 4 && text.compare(0, 13, "Qorval.MySQL.") == 0) mysql = true;
                        if (dotted.parts >= 4 && text.compare(0, 14, "Qorval.System.") == 0) system = true;
                        // For a realtime counter the number of parts must be exactly four, so a
                        // branch such as Qorval.MySQL alone is refused as well.
                        if (group.type == 3 && (dotted.parts != 4 || text.compare(0, 26, "Qorval.MySQL.GlobalStatus.") != 0))
                            Fail(where + name + ": a realtime counter reads only Qorval.MySQL.GlobalStatus, not " + text);
                    }
                }
                if (group.type == 0 && (!doc || !advice)) Fail(where + "a monitor needs DocText and AdviceText");
                if (mysql && system) Fail(where + "the counter reads both Qorval.MySQL and Qorval.System leaves");
            }
        }
        for (const SourceFunction& function : m_functions) {
            // The blank keeps the end of the body and the start of the parameters from forming the
            // word together. The search is for a bare substring, so a comment in the body that
            // mentions the word fails too.
            if ((function.body + " " + function.param).find("Qorval") != std::string::npos)
                Fail(function.where + ": function " + std::to_string(function.id) +
                     ": a generic function takes values and never names Qorval");
        }
    }

    // The content document: the notes text, then every group with its counters (formula and
    // thresholds), the dashboards and the generic functions, in id order. Markdown.
    std::string ContentDoc(const std::string& notes) {
        // Only builds the text; Build writes it to disk. The groups appear in id order because
        // Build has sorted them by then.
        std::map<int, std::string> names;
        for (auto& entry : m_properties) names[entry.second.id] = entry.first;
        // Returns the trimmed value of a named property, or an empty string if the counter does
        // not have it, so the callers below treat a missing and a blank value alike.
        auto value = [&names](const SourceCounter& counter, const char* property) {
            for (auto& v : counter.values)
                if (names[v.first] == property) return Trim(v.second);
            return std::string();
        };
        // Makes a text fit into one table cell: a pipe would start a new column and a line break
        // would end the row. "a|b" gets a backslash before the pipe, and a line break becomes a
        // blank.
        auto cell = [](std::string text) {
            std::string out;
            for (char c : text) {
                if (c == '|')
                    out += "\\|";
                else if (c == '\n' || c == '\r')
                    out += ' ';
                else
                    out += c;
            }
            return out;
        };
        // Drops one pair of enclosing double quotes, so a threshold written as the script string
        // "80" is shown as 80. The size test leaves a single quote character alone.
        auto literal = [](std::string text) {
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
            return text;
        };
        static const char* const kTypes[] = {"monitors", "dashboard MySQL charts", "dashboard system charts",
                                             "realtime charts"};
        std::string doc = notes;
        if (!doc.empty() && doc.back() != '\n') doc += '\n';
        doc += "\n## Counter groups\n";
        for (const SourceGroup& group : m_groups) {
            // Check has already refused other types when Build gets here; the range test keeps the
            // array index valid should this be called without it.
            doc += "\n### " + std::to_string(group.id) + " " + group.name + " (" +
                   kTypes[group.type >= 0 && group.type <= 3 ? group.type : 0] + ")\n\n";
            if (group.type == 0) {
                doc += "| id | counter | what and formula | warning | critical | condition | kind | mail |\n";
                doc += "|---|---|---|---|---|---|---|---|\n";
            } else {
                doc += "| id | chart | kind | series |\n|---|---|---|---|\n";
            }
            for (const SourceCounter& counter : group.counters) {
                std::string id = std::to_string(counter.id), name = cell(counter.name);
                if (group.type == 0) {
                    // A monitor with an Uptime property is listed as "delta", one without as
                    // "current". The parts below are appended, so a cell can read "delta, warm-up,
                    // retry 3".
                    std::string kind = value(counter, "Uptime").empty() ? "current" : "delta";
                    if (value(counter, "WarmUpRequired") == "Yes") kind += ", warm-up";
                    if (!value(counter, "RetryOverride").empty()) kind += ", retry " + value(counter, "RetryOverride");
                    if (!value(counter, "ReminderIntervalOverride").empty())
                        kind += ", reminder " + value(counter, "ReminderIntervalOverride");
                    if (value(counter, "Catalog") == "System") kind += ", host";
                    // A condition that begins with "function" is a script of its own and too long
                    // for a cell, so a fixed note stands in for it.
                    doc += "| " + id + " | " + name + " | " + cell(value(counter, "DocText")) + " | " +
                           cell(literal(value(counter, "Warning"))) + " | " + cell(literal(value(counter, "Critical"))) +
                           " | " + cell(value(counter, "AlertCondition").find("function") == 0
                                            ? std::string("(own function)")
                                            : value(counter, "AlertCondition")) +
                           " | " + kind + " | " + cell(value(counter, "MailAlert")) + " |\n";
                } else {
                    // Realtime is decided by the group type. Other charts are "Delta" unless they
                    // have a ChartValue, whatever its text.
                    std::string kind = group.type == 3 ? "realtime"
                                                       : (value(counter, "ChartValue").empty() ? "Delta" : "Current");
                    doc += "| " + id + " | " + name + " | " + kind + " | " + cell(value(counter, "SeriesCaption")) +
                           " |\n";
                }
            }
        }
        // The chart lists and the size below are printed as the source gives them, without the
        // cell conversion used for names.
        doc += "\n## Dashboards\n\n| id | name | MySQL charts | system charts | multi-server size |\n"
               "|---|---|---|---|---|\n";
        for (const SourceDashboard& dashboard : m_dashboards)
            doc += "| " + std::to_string(dashboard.id) + " | " + cell(dashboard.name) + " | " + dashboard.mysqlCharts +
                   " | " + dashboard.systemCharts + " | " + dashboard.multiSize + " |\n";
        doc += "\n## Generic functions\n\n| id | function |\n|---|---|\n";
        for (const SourceFunction& function : m_functions)
            doc += "| " + std::to_string(function.id) + " | `" + function.name + "(" + function.param + ")` |\n";
        return doc;
    }

    // Always returns false, so a bool method can report and leave with "return Fail(...)".
    bool Fail(const std::string& message) {
        m_errors.push_back(message);
        return false;
    }

    // Gives out the vector itself so that Build can sort it before the checks and the writing.
    std::vector<SourceGroup>& Groups() { return m_groups; }

private:
    // A dotted name as it stands in a script text: "Qorval" and each ".identifier" after it; the
    // number of parts and whether a "[" follows it.
    struct DottedName {
        // Offsets into the searched text; end is one past the last character, so end minus begin
        // is the length.
        size_t begin = 0, end = 0;
        // Starts at 1 because "Qorval" itself is the first part.
        int parts = 1;
        bool bracket = false;
    };

    // The cast matters: isalnum is undefined for negative values, which bytes of non-ASCII text
    // can be where char is signed.
    static bool IdentifierChar(char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
    }

    // Finds each free-standing "Qorval" and follows the dots after it. In
    // "Qorval.MySQL.GlobalStatus.Uptime > 5" the name ends after Uptime with four parts and no
    // bracket.
    static std::vector<DottedName> DottedNames(const std::string& text) {
        std::vector<DottedName> found;
        for (size_t at = text.find("Qorval"); at != std::string::npos; at = text.find("Qorval", at + 1)) {
            // Skips hits inside a longer word, such as "MyQorval" or "Qorval2", and a member of
            // some other object, as in "x.Qorval".
            if ((at > 0 && (IdentifierChar(text[at - 1]) || text[at - 1] == '.')) ||
                (at + 6 < text.size() && IdentifierChar(text[at + 6])))
                continue;
            DottedName name;
            name.begin = at;
            size_t end = at + 6;
            // A dot counts only if an identifier character follows, so the full stop in "see
            // Qorval.MySQL." stays outside the name. Each pass takes one dot and one part.
            while (end + 1 < text.size() && text[end] == '.' && IdentifierChar(text[end + 1])) {
                end += 1;
                while (end < text.size() && IdentifierChar(text[end])) ++end;
                ++name.parts;
            }
            name.end = end;
            // Blanks and line breaks may stand before the bracket in a script, so they are skipped
            // before looking for "[".
            size_t next = text.find_first_not_of(" \t\r\n", end);
            name.bracket = next != std::string::npos && text[next] == '[';
            found.push_back(name);
        }
        return found;
    }

    // Whether the history pages' variable pattern (matched without regard to case) takes the
    // whole name.
    static bool TakenWhole(const std::string& name) {
        // The two middle parts take letters only, and the last one letters, digits and
        // underscores. The object is static, so the expression is compiled once.
        static const std::regex pattern("Qorval\\.[a-z]*\\.[a-z]*\\.[a-z_0-9]*", std::regex::icase);
        std::smatch match;
        // match_continuous ties the match to the start of the name, and the length test to its
        // end. Qorval.MySQL.GlobalStatus.Uptime passes; with ".toFixed" after it the match stops
        // at Uptime, is shorter than the name, and the result is false.
        return std::regex_search(name, match, pattern, std::regex_constants::match_continuous) &&
               static_cast<size_t>(match.length(0)) == name.size();
    }

    // Message prefix such as "group 2 counter 1 (Connection usage): ". Pass null for a fault of
    // the group itself.
    static std::string Context(const SourceGroup& group, const SourceCounter* counter) {
        std::string text = "group " + std::to_string(group.id);
        if (counter) text += " counter " + std::to_string(counter->id) + " (" + counter->name + ")";
        return text + ": ";
    }

    // Executes one row and readies the statement for the next. The error text is fetched before
    // the reset, and clearing the bindings keeps a value of this row from turning up in a later
    // one.
    void Step(qxSQLite& db, sqlite3_stmt** stmt) {
        if (!db.Step(stmt, 0)) Fail(std::string("SQLite: ") + db.GetErrorText());
        db.Reset(stmt);
        db.ClearBindings(stmt);
    }

    // Works byte by byte for the name comparison. In the default C locale only A to Z change, so
    // accented letters in UTF-8 stay as they are.
    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // Looks for a chart id in a list such as "1, 4, 7"; atoi skips the blank before a number.
    // Empty pieces are passed over first, since atoi would read them as chart 0.
    static bool ListHolds(const std::string& list, int chart) {
        std::istringstream in(list);
        std::string piece;
        while (std::getline(in, piece, ','))
            if (!Trim(piece).empty() && atoi(piece.c_str()) == chart) return true;
        return false;
    }

    // Charts are counters of their group, so this also answers whether a chart exists. It is false
    // for a group that was not loaded.
    bool HasCounter(int groupId, int counterId) const {
        for (const SourceGroup& group : m_groups)
            if (group.id == groupId)
                for (const SourceCounter& counter : group.counters)
                    if (counter.id == counterId) return true;
        return false;
    }

    // The caller's list, shared by all steps; readers, checks and SQL helpers add to it through
    // Fail.
    std::vector<std::string>& m_errors;
    // Keyed by name for the group files. Where the id is at hand instead, Lint and ContentDoc
    // build their own reverse map.
    std::map<std::string, Property> m_properties;
    std::vector<SourceGroup> m_groups;
    std::vector<SourceFunction> m_functions;
    std::vector<SourceDashboard> m_dashboards;
};

}  // namespace

// Runs the whole job and returns 1 on success, 0 with the reasons in the list. The reading and
// checking steps run to the end before the list is looked at; from the first write on, each
// failure removes the temporary files and leaves at once.
int Build(const char* sourceDir, const char* initScript, const char* output, const char* helperOutput,
          const char* docOutput, std::vector<std::string>& m_errors) {
    Builder builder(m_errors);
    std::string dir = sourceDir ? sourceDir : ".";
    // A faulty catalogue ends the run here, because every use of a missing property would bring a
    // misleading error of its own.
    if (!builder.ReadProperties(dir + "/properties.txt")) return 0;
    std::vector<std::string> listed, files;
    std::string error;
    if (!deffile::ListFiles(dir, ".txt", listed, error)) {
        m_errors.push_back(error);
        return 0;
    }
    // Compares the end of the path including the slash, so "dir/functions.txt" matches and
    // "dir/myfunctions.txt" does not. The size test keeps the subtraction from going below zero.
    auto named = [](const std::string& file, const std::string& name) {
        return file.size() >= name.size() + 1 && file.compare(file.size() - name.size() - 1, std::string::npos, "/" + name) == 0;
    };
    for (const std::string& file : listed) {
        if (named(file, "functions.txt"))
            builder.ReadFunctions(file);
        else if (named(file, "dashboards.txt"))
            builder.ReadDashboards(file);
        else if (!named(file, "properties.txt"))
            files.push_back(file);
    }
    for (const std::string& file : files) builder.ReadGroupFile(file);
    // Makes the order of rows and of the document depend on the ids and not on the file names.
    // Groups with equal ids have no fixed order, but Check refuses them.
    std::sort(builder.Groups().begin(), builder.Groups().end(),
              [](const SourceGroup& a, const SourceGroup& b) { return a.id < b.id; });
    builder.Check();
    builder.CheckFunctionsAndDashboards();
    builder.Lint();
    // Nothing has been written up to this point, so a faulty source leaves existing output files
    // untouched.
    if (!m_errors.empty()) return 0;
    // The temporary file lies beside the target, hence on the same file system, where rename
    // replaces the old file in one step.
    std::string tmp = std::string(output) + ".tmp";
    // The statements are read back from the file, so this makes sense only after a complete write.
    if (builder.Write(tmp)) builder.CompileStatements(tmp, initScript);
    if (!m_errors.empty()) {
        unlink(tmp.c_str());
        return 0;
    }
    if (helperOutput) {
        std::string helperTmp = std::string(helperOutput) + ".tmp";
        std::string script = builder.HelperScript();
        std::ofstream out(helperTmp, std::ios::binary | std::ios::trunc);
        out << script;
        // Closed before the test because buffered data may reach the disk only now; a full disk
        // then shows up as a failed stream.
        out.close();
        if (!out || rename(helperTmp.c_str(), helperOutput) != 0) {
            m_errors.push_back(std::string(helperOutput) + ": cannot be written");
            unlink(helperTmp.c_str());
            // The finished database is dropped as well, so a failure here does not leave a stray
            // temporary file or replace the definition file.
            unlink(tmp.c_str());
            return 0;
        }
    }
    if (docOutput) {
        std::ifstream notesIn(dir + "/content-notes.md", std::ios::binary);
        // The notes are optional: a missing file gives an empty text, and the document then starts
        // with the counter groups.
        std::string notes((std::istreambuf_iterator<char>(notesIn)), std::istreambuf_iterator<char>());
        std::string docTmp = std::string(docOutput) + ".tmp";
        std::ofstream out(docTmp, std::ios::binary | std::ios::trunc);
        out << builder.ContentDoc(notes);
        out.close();
        if (!out || rename(docTmp.c_str(), docOutput) != 0) {
            m_errors.push_back(std::string(docOutput) + ": cannot be written");
            unlink(docTmp.c_str());
            unlink(tmp.c_str());
            return 0;
        }
    }
    // The definition file is put in place last, after the helper script and the document were
    // written if they were asked for.
    if (rename(tmp.c_str(), output) != 0) {
        m_errors.push_back(std::string(output) + ": cannot be written");
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s <source dir> <init script> <output> [<helper script> [<content document>]]\n",
                argv[0]);
        return 2;
    }
    std::vector<std::string> errors;
    // An empty argument counts as "no helper script", which allows the document path to be given
    // without one.
    const char* helper = argc >= 5 && *argv[4] ? argv[4] : nullptr;
    // Build returns 1 for success while a process reports success with 0, so the result is turned
    // round here.
    if (Build(argv[1], argv[2], argv[3], helper, argc == 6 ? argv[5] : nullptr, errors)) return 0;
    for (const std::string& line : errors) fprintf(stderr, "%s\n", line.c_str());
    return 1;
}
