// The build tool of the shipped counter definitions: faults in the sources stop it with a line
// naming the group and the counter (the function, the dashboard), and the same sources give the
// same rows.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "src/qxsqlite.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

using BuilderTest = CountersTest;

// Runs the build's definition tool as a separate process and checks its exit code, its error
// output and the files it leaves. For the fault cases a table describes one small text edit each;
// the test applies it to a fresh copy of the sources and expects the named complaint and no
// output. The other tests build from the unedited sources and compare the results with each other,
// with the file of the build itself, and with the checked-in document. The counter manager is not
// started here, as the base fixture only supplies the directory and the helpers.
struct Fault {
    // Also the name of the case's directory, and part of a single-quoted shell command, so it must
    // be unique and hold neither a slash nor a single quote.
    const char* name;
    const char* file;  // in the copied tree; "init.js" edits the script
    // Only the first occurrence is replaced, so the text must be long enough to reach the intended
    // entry. "sequence: 2000\nDocText: Failed" takes in the following line for that reason. A text
    // that no longer occurs in the sources fails the case.
    const char* from;
    const char* to;
    // Looked for as a part of the error output, so a stable beginning is enough, as with "init.js:
    // SyntaxError".
    const char* line;  // expected in the error output
};

// An edit should break one rule and leave the rest intact, or another complaint may come first.
// Turning "SeriesValues:" into "Caption:" keeps a known property name, so the missing values are
// reported and not an unknown property. Changing group 3 to sequence 2000 collides with the
// connections group, which has the same type 0. Where a chart is missing, the edit also adds 9 to
// the dashboard's list, because a chart outside the list would be reported by the other rule.
// Changes to the shipped sources can require changes here.
const Fault kFaults[] = {
    {"duplicate counter id", "02-connections.txt", "counter: 2", "counter: 1", "group 2 counter 1 (Aborted connects per minute): the counter id is used twice"},
    {"duplicate group id", "03-queries.txt", "group: 3", "group: 2", "group 2: the group id is used twice"},
    {"counter id of 1000", "03-queries.txt", "counter: 2", "counter: 1000", "group 3 counter 1000 (Slow queries per minute): shipped counter ids are 1 to 999"},
    {"group id above 999", "04-host.txt", "group: 4", "group: 1004", "group 1004: shipped group ids are 1 to 999"},
    {"duplicate sequence in a group", "02-connections.txt", "sequence: 2000\nDocText: Failed", "sequence: 1000\nDocText: Failed",
     "group 2 counter 2 (Aborted connects per minute): the sequence 1000 is used twice in the group"},
    {"duplicate sequence in a group type", "03-queries.txt", "sequence: 3000", "sequence: 2000",
     "group 3: the sequence 2000 is used twice in group type 0"},
    {"unknown property", "02-connections.txt", "DocText: Connected", "Doctext: Connected",
     "group 2 counter 1 (Connection usage): unknown property name Doctext"},
    {"chart without values", "23-dashboard-mysql.txt", "SeriesValues:", "Caption:",
     "group 23 counter 1 (Connections): a chart needs SeriesCaption and SeriesValues"},
    {"realtime without captions", "05-realtime.txt", "SeriesCaption: [\"Received\", \"Sent\"]", "Caption: none",
     "group 5 counter 5 (Network KB per second): a chart needs SeriesCaption and SeriesValues"},
    {"statement that does not compile", "03-queries.txt", "Warning: \"3\"", "Warning: \"3\", 4",
     "group 3 counter 2 (Slow queries per minute): the statement does not compile"},
    {"init script that does not compile", "init.js", "function SortCounters() {", "function SortCounters( {",
     "init.js: SyntaxError"},
    {"function name that is no identifier", "functions.txt", "name: QvRate", "name: Qv-Rate",
     "function 2: the name must be a script identifier"},
    {"function name used twice", "functions.txt", "name: QvRate", "name: QvPct", "function 2: the name QvPct is used twice"},
    {"function id used twice", "functions.txt", "function: 2", "function: 1", "function 1: the id is used twice"},
    {"parameters that are no list", "functions.txt", "param: delta, seconds", "param: delta)",
     "function 2: param must be a comma list of identifiers"},
    {"function that does not compile", "functions.txt", "return n[0] / n[1];", "return n[0] / ;",
     "functions.txt: the generic functions do not compile"},
    {"chart row of an unlisted chart", "dashboards.txt", "chart: 101 23 2", "chart: 101 23 12",
     "dashboard 2: chart row 101: the chart is not in the dashboard's list"},
    {"chart row of a missing chart", "dashboards.txt", "system_charts: 1,2,4,6\nmultiserver: 300,400\nchart: 101 23 2",
     "system_charts: 1,2,4,6,9\nmultiserver: 300,400\nchart: 101 24 9", "dashboard 2: chart row 101: no such chart"},
    {"dashboard id of 1000", "dashboards.txt", "dashboard: 1", "dashboard: 1000", "shipped dashboard ids are 1 to 999"},
    // The content rules.
    {"property that is not ES5", "03-queries.txt", "AlertCondition: QvAlertNone", "AlertCondition: () => \"None\"",
     "group 3 counter 1 (Queries per second): AlertCondition does not parse as ES5"},
    {"monitor without advice", "02-connections.txt", "AdviceText: Near", "Formula: Near",
     "group 2 counter 1 (Connection usage): a monitor needs DocText and AdviceText"},
    {"monitor without description", "06-innodb.txt", "DocText: Modified", "Formula: Modified",
     "group 6 counter 2 (Dirty pages): a monitor needs DocText and AdviceText"},
    {"counter reading both sides", "02-connections.txt", "Qorval.MySQL.GlobalVariables.max_connections",
     "Qorval.System.Mem.sys_mem_total", "group 2 counter 1 (Connection usage): the counter reads both Qorval.MySQL and Qorval.System leaves"},
    {"name cut short by a fourth dot", "03-queries.txt", "QvRate(Qorval.MySQL.GlobalStatus.Questions,",
     "QvRate(Qorval.MySQL.GlobalStatus.Questions.length,",
     "group 3 counter 1 (Queries per second): Value: the variable pattern would cut Qorval.MySQL.GlobalStatus.Questions.length short"},
    {"name the pattern misses", "03-queries.txt", "QvRate(Qorval.MySQL.GlobalStatus.Questions,",
     "QvRate(Qorval.MySQL.Global2Status.Questions,",
     "group 3 counter 1 (Queries per second): Value: the variable pattern would cut Qorval.MySQL.Global2Status.Questions short"},
    {"bracket access", "03-queries.txt", "QvRate(Qorval.MySQL.GlobalStatus.Questions,",
     "QvRate(Qorval.MySQL.GlobalStatus [\"Questions\"],",
     "group 3 counter 1 (Queries per second): Value: a bracket access into the tree after Qorval.MySQL.GlobalStatus"},
    {"generic function reading the tree", "functions.txt", "return d * 60 / s;",
     "return d * 60 / Qorval.MySQL.GlobalStatus.Uptime;",
     "function 3: a generic function takes values and never names Qorval"},
    {"realtime counter reading a variable", "05-realtime.txt", "QvPerSecond(Qorval.MySQL.GlobalStatus.Questions,",
     "QvPerSecond(Qorval.MySQL.GlobalVariables.max_connections,",
     "group 5 counter 1 (Queries per second): SeriesValues: a realtime counter reads only Qorval.MySQL.GlobalStatus, "
     "not Qorval.MySQL.GlobalVariables.max_connections"},
};

TEST_F(BuilderTest, FaultsInTheSourcesStopTheBuild) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        std::string tree = (m_dir / fault.name).string();
        // Every case gets its own copy, so edits do not add up and the real sources stay
        // untouched.
        CopyTree(tree);
        std::string init = tree + "/init.js";
        // The script is copied into the tree under the name init.js, so one path expression serves
        // for faults in the script and in the definitions alike.
        WriteText(init, ReadText(InitScript()));
        // Edit asserts inside a helper, which ends only the helper. If the text is absent the
        // failure is recorded, the tool still runs on the unedited tree, and the following cases
        // are still tried.
        Edit(tree + "/" + fault.file, fault.from, fault.to);
        std::string out = tree + "/Counters.def";
        ToolResult result = RunBuilder(tree, init, out);
        // Exactly 1 is expected: a tool that was killed by a signal gives -1 from RunBuilder and
        // does not pass for a reported fault.
        EXPECT_EQ(1, result.exitCode);
        EXPECT_NE(std::string::npos, result.errors.find(fault.line)) << result.errors;
        // A failed run must leave neither the result nor its temporary file, so that a later build
        // step cannot pick up a partial definition file.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".tmp"));
    }
}

TEST_F(BuilderTest, TheSameSourcesGiveTheSameRows) {
    std::string first = BuildShipped(SourceTree(), "first.def");
    std::string second = BuildShipped(SourceTree(), "second.def");
    for (const char* table : {"schema_version", "property_master", "group_master", "counter_master", "content",
                              "genericfunctions", "dashboard_master", "dashboard_singleview", "app_version"}) {
        SCOPED_TRACE(table);
        // The rows are ordered by their first three columns, so the comparison does not depend on
        // the order in which SQLite returns them. A table added to the list needs at least three
        // columns, or the ORDER BY is an error.
        std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2, 3";
        Rows rows = Query(first, sql);
        EXPECT_EQ(rows, Query(second, sql));
        // Comparing with the build's own file also catches a shipped file that was not rebuilt
        // after its sources changed.
        EXPECT_EQ(rows, Query(ShippedDef(), sql)) << "the build's own file";
    }
    // The schema is compared as well, since equal rows say nothing about differing column
    // definitions or indexes.
    EXPECT_EQ(Query(first, "SELECT name, sql FROM sqlite_master ORDER BY name"),
              Query(second, "SELECT name, sql FROM sqlite_master ORDER BY name"));
}


// docs/default-content.md is the document the builder writes from the sources.
TEST_F(BuilderTest, ContentDocumentIsCurrent) {
    // Written to the test directory, so the check never alters the checked-in document it compares
    // with.
    const std::string doc = (m_dir / "default-content.md").string();
    const std::string command = "'" + std::string(QV_BINARY_DIR) + "/tools/qv_countersdef' '" + SourceTree() + "' '" +
                                InitScript() + "' '" + (m_dir / "doc.def").string() + "' '' '" + doc + "'";
    // The raw status of system is 0 only when the command ran and exited with 0, so it needs no
    // decoding here.
    ASSERT_EQ(0, system(command.c_str()));
    // Compares inside EXPECT_TRUE, so a mismatch prints the hint on how to regenerate and not both
    // documents in full.
    EXPECT_TRUE(ReadText(std::string(QV_SOURCE_DIR) + "/docs/default-content.md") == ReadText(doc))
        << "docs/default-content.md is stale: cmake --build <build dir> --target default_content_doc";
    // Equality alone would also hold if both documents lacked the dashboards, so one known row is
    // looked for by its full text. It has to be updated when that dashboard's lists change.
    EXPECT_NE(std::string::npos, ReadText(doc).find("| 2 | Performance Metrics | 2,1,4,6,3 | 1,2,4,6 | 300,400 |"));
}

}  // namespace
}  // namespace counterstest
