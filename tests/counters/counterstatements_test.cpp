// The object statements of counters and the shipped script "js/init.js": golden statements of
// the shipped counters, escaping, group-level flags, charts without series, and every shipped
// monitor's alert condition over test inputs in a real script context.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxjscontext.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// Checks counters on two levels: the exact text of the statements they build, and what that text
// does when it is run. A statement ends in a push to a global array, so the arrays must exist
// first; Fresh() therefore runs the helper functions and the init script in a new context before a
// test evaluates anything. Tests then put a plain Qorval object in place of collected data, run
// the statements, sort, and read the elements back. Script errors from all these steps are
// appended to the string the context has as its owner, m_errors, which failed checks print.
void CollectError(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    auto* errors = static_cast<std::string*>(cx->GetOwner());
    if (errors) *errors += std::string(message ? message : "") + "\n";
}

class StatementsTest : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        m_mgr = Start();
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        ASSERT_TRUE(m_runtime);
    }
    // The context was made from the runtime, so it has to go first; the base class, set up first,
    // is undone last.
    void TearDown() override {
        m_cx.reset();
        m_runtime.reset();
        CountersTest::TearDown();
    }
    // A fresh context that ran the generic functions and then js/init.js, as every evaluation
    // does.
    qxJSContext* Fresh() {
        // Dropped before the new one is made: the reset below builds its argument first, so
        // without this line two contexts would share the runtime for a moment. It also lets the
        // old context finish before its error text is cleared.
        m_cx.reset();
        m_errors.clear();
        m_cx.reset(new qxJSContext(m_runtime.get(), CollectError, &m_errors));
        qxString helpers;
        EXPECT_EQ(1, m_mgr->GetScriptFile(CounterMgr::kHelperScript, helpers));
        EXPECT_EQ(1, m_cx->EvaluateScript(helpers.GetText(), -1, CounterMgr::kHelperScript, 0, nullptr)) << m_errors;
        qxString init;
        EXPECT_EQ(1, m_mgr->GetScriptFile("js/init.js", init));
        EXPECT_EQ(1, m_cx->EvaluateScript(init.GetText(), -1, "js/init.js", 0, nullptr)) << m_errors;
        // Still owned by m_cx: the pointer is good until the next Fresh() or TearDown.
        return m_cx.get();
    }
    // Gives the text of the script's last expression. It needs an earlier Fresh(), and the globals
    // a script sets stay for the following calls until the next Fresh(), which the tests use to
    // build up state in steps.
    std::string Eval(const std::string& script) {
        qxJSValue result;
        EXPECT_EQ(1, m_cx->EvaluateScript(script.c_str(), -1, "test", 1, &result)) << m_errors << script;
        return result.GetStringBytes();
    }
    // The group must exist, as its pointer is used at once; a counter id the group does not have
    // leaves the text empty.
    std::string Statement(int group, int counter) {
        qxString text;
        m_mgr->GetGroup(group)->GetCounterScript(counter, text);
        return text.GetText();
    }

    CounterMgr* m_mgr = nullptr;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::unique_ptr<qxJSContext> m_cx;
    std::string m_errors;
};

TEST_F(StatementsTest, GoldenStatementsOfShippedCounters) {
    // Pins the quoting and the order of the members. Texts and thresholds come out as quoted
    // strings, while Value and AlertCondition come out bare, because they are script to be
    // evaluated when the statement runs.
    EXPECT_EQ("obj = {Group:\"Connections\",GID:2,GSeq:2000,Name:\"Connection usage\",CID:1,CSeq:1000,"
              "DocText:\"Connected threads in per cent of max_connections: Threads_connected * 100 / max_connections.\","
              "Chart:\"Yes\","
              "Value:QvValue(function () { return QvPct(Qorval.MySQL.GlobalStatus.Threads_connected, "
              "Qorval.MySQL.GlobalVariables.max_connections); }),"
              "AdviceText:\"Near the limit new clients are refused. Look for idle or leaked connections in the process "
              "list, use a connection pool, or raise max_connections when the host has the memory for it.\","
              "YAxisUnit:\"%\",Warning:\"75\",Critical:\"90\",AlertCondition:QvAlertAbove,MailAlert:\"Yes\","
              "Catalog:\"MySQL\"};"
              "_ALL_COUNTERS.push(obj);",
              Statement(2, 1));
    // A chart pairs its two arrays by position: "Connected" belongs to Threads_connected and
    // "Running" to Threads_running. Its group also sends it to another array than the monitors'.
    EXPECT_EQ("obj = {Group:\"Dashboard MySQL\",GID:23,GSeq:1000,Name:\"Connections\",CID:1,CSeq:1000,"
              "ChartValue:\"Current\",SeriesCaption:[\"Connected\", \"Running\"],"
              "SeriesValues:[QvValue(function () { return QvNumber(Qorval.MySQL.GlobalStatus.Threads_connected); }), "
              "QvValue(function () { return QvNumber(Qorval.MySQL.GlobalStatus.Threads_running); })],"
              "Caption:\"Connections\"};_DASHBOARD_MYSQL_COUNTERS.push(obj);",
              Statement(23, 1));
    // For the realtime and system groups only the pieces that depend on the group are pinned,
    // above all the target array, so their expressions may change without touching this test.
    std::string realtime = Statement(5, 1);
    EXPECT_EQ(0u, realtime.find("obj = {Group:\"Realtime\",GID:5,GSeq:1000,Name:\"Queries per second\",CID:1,"));
    EXPECT_NE(std::string::npos, realtime.find("};_REALTIME_COUNTERS.push(obj);"));
    EXPECT_NE(std::string::npos, Statement(24, 1).find("_DASHBOARD_SYSTEM_COUNTERS.push(obj);"));
    EXPECT_EQ("", Statement(2, 99)) << "no such counter";
}

TEST_F(StatementsTest, NamesAreEscapedAndTheStatementRuns) {
    CounterGroup group(3, "Say \"hi\" <group>");
    auto* counter = new Counter(3, "Say \"hi\"");
    // The id is set by hand, but no sequence is, which is why GSeq and CSeq are 0 in the expected
    // text.
    counter->SetId(7);
    // The second argument decides the form: the property made with 1 is written as bare script,
    // the one made with 0 as a quoted and escaped string.
    counter->AddProperty(new CounterProperty(2, 1, "Value", "QvValue(function () { return \"1\"; })"));
    counter->AddProperty(new CounterProperty(1, 0, "DocText", "a \"quoted\" \\ text"));
    group.AddCounter(counter);
    qxString text;
    group.GetCounterScript(7, text);
    EXPECT_EQ(0u, std::string(text.GetText()).find("obj = {Group:\"Say \\\"hi\\\" \\u003cgroup\\u003e\",GID:3,GSeq:0,"
                                                   "Name:\"Say \\\"hi\\\"\",CID:7,CSeq:0,"))
        << text.GetText();
    Fresh();
    Eval(text.GetText());
    // The round trip: once the statement has run, the escapes are gone and each text equals what
    // was put in. Value is "1", the result of the function and not its source.
    EXPECT_EQ("Say \"hi\"|Say \"hi\" <group>|a \"quoted\" \\ text|1",
              Eval("var o = _ALL_COUNTERS[0]; o.Name + '|' + o.Group + '|' + o.DocText + '|' + o.Value"));
}

TEST_F(StatementsTest, GroupLevelFlags) {
    Counter* counter = m_mgr->GetGroup(2)->FindCounter(1);
    ASSERT_NE(nullptr, counter);
    qxString plain, managed, empty, other;
    counter->GetJSText(plain, nullptr, 0);
    // Group 2 is found in spite of the space before it, so the list may be written loosely.
    counter->GetJSText(managed, "5, 2,9", 0);
    counter->GetJSText(empty, "", 0);
    // Group 22 must not count as group 2: entries are compared as whole numbers and not as pieces
    // of text.
    counter->GetJSText(other, "3,22", 0);
    // For a listed group the value becomes the fixed text "MGD", and Warning, Critical and
    // AlertCondition are left out, so nothing is computed or compared for it. The remaining
    // members, MailAlert among them, stay as they were.
    EXPECT_EQ("Name:\"Connection usage\",CID:1,CSeq:1000,DocText:\"Connected threads in per cent of max_connections: "
              "Threads_connected * 100 / max_connections.\",Chart:\"Yes\",Value:\"MGD\","
              "AdviceText:\"Near the limit new clients are refused. Look for idle or leaked connections in the process "
              "list, use a connection pool, or raise max_connections when the host has the memory for it.\","
              "YAxisUnit:\"%\",MailAlert:\"Yes\",Catalog:\"MySQL\"",
              std::string(managed.GetText()));
    EXPECT_STREQ(plain.GetText(), empty.GetText());
    EXPECT_STREQ(plain.GetText(), other.GetText());
    EXPECT_NE(std::string::npos, std::string(plain.GetText()).find(",Warning:\"75\",Critical:\"90\",AlertCondition:"));
}

TEST_F(StatementsTest, AChartWithoutSeriesValuesGivesNothing) {
    CounterGroup group(23, "Charts");
    group.SetType(1);
    auto* counter = new Counter(23, "No values");
    counter->SetId(4);
    counter->AddProperty(new CounterProperty(19, 1, "SeriesCaption", "[\"a\"]"));
    group.AddCounter(counter);
    // Starts with some text, to show that a refused chart empties the output and does not just
    // leave it alone.
    qxString members("x");
    counter->GetJSText(members, nullptr, 1);
    EXPECT_STREQ("", members.GetText());
    EXPECT_EQ(1, Count("Missing counter details for Counter 'No values'"));
    // The same counter in a monitor group gives its members.
    counter->GetJSText(members, nullptr, 0);
    EXPECT_STREQ("Name:\"No values\",CID:4,CSeq:0,SeriesCaption:[\"a\"]", members.GetText());
}

TEST_F(StatementsTest, InitScriptDefinesTheArraysAndSortsThem) {
    Fresh();
    // typeof gives "function" for an array's push, and the map turns that into "object". Four
    // times "object" thus means that all four globals can be pushed to; SortCounters is added
    // after the map and keeps its "function".
    EXPECT_EQ("object,object,object,object,function",
              Eval("[typeof _ALL_COUNTERS.push, typeof _DASHBOARD_MYSQL_COUNTERS.push,"
                   " typeof _DASHBOARD_SYSTEM_COUNTERS.push, typeof _REALTIME_COUNTERS.push].map(function (t) {"
                   " return t === 'function' ? 'object' : t; }).join(',') + ',' + typeof SortCounters"));
    // The order is GSeq, then CSeq, both as numbers. Compared as text, 10/2 would come before 2/1
    // and 1/10 before 1/5. The realtime entries hold strings and are sorted by the same single
    // call.
    EXPECT_EQ("1/5 1/10 2/1 10/2|1/1 3/3",
              Eval("var all = [[2, 1], [10, 2], [1, 10], [1, 5]];"
                   "for (var i = 0; i < all.length; i++) _ALL_COUNTERS.push({GSeq: all[i][0], CSeq: all[i][1]});"
                   "_REALTIME_COUNTERS.push({GSeq: '3', CSeq: '3'}); _REALTIME_COUNTERS.push({GSeq: '1', CSeq: '1'});"
                   "SortCounters();"
                   "function show(a) { return a.map(function (o) { return o.GSeq + '/' + o.CSeq; }).join(' '); }"
                   "show(_ALL_COUNTERS) + '|' + show(_REALTIME_COUNTERS)"));
}

// Inputs for the shipped monitors of the first content version (1:1, 2:1, 2:2, 3:1, 3:2, 4:1,
// 4:2): the script tree replaced by a plain object. Every other monitor must still give a value
// and one of the three conditions from the same trees.
struct Inputs {
    const char* name;
    // Script source of an object literal, pasted behind "var Qorval = "; it has to be valid in
    // that place.
    const char* qorval;
    const char* values;      // "value;" of those monitors, in _ALL_COUNTERS order
    const char* conditions;  // the same for AlertCondition
};

// Seven monitors pass: 1:1 and the first two of groups 2, 3 and 4. Each values and conditions text
// in kInputs therefore has seven entries, and a change here means changing all of them.
bool FirstVersionMonitor(int gid, int cid) {
    return (gid == 1 && cid == 1) || (gid == 2 && cid <= 2) || (gid == 3 && cid <= 2) || (gid == 4 && cid <= 2);
}

// Worked from "quiet": 10 of 100 connections give 10, 600 questions in an uptime of 60 give 10,
// CPU shares of 10 + 10 out of 100 give 20, and 50 of 100 memory gives 50. Connections at 80 lie
// between the limits 75 and 90 and warn; 95 is critical. Available memory works the other way
// round, less being worse: 50 is quiet, 8 warns, 5 is critical. The fourth monitor, questions over
// uptime, stays at "None" in every row.
const Inputs kInputs[] = {
    {"quiet",
     "{MySQL: {Custom: {Available: '1'}, GlobalStatus: {Threads_connected: '10', Aborted_connects: '1', Uptime: '60',"
     " Questions: '600', Slow_queries: '0'}, GlobalVariables: {max_connections: '100'}},"
     " System: {Cpu: {sys_cpu_user: '10', sys_cpu_nice: '0', sys_cpu_system: '10', sys_cpu_idle: '80',"
     " sys_cpu_iowait: '0', sys_cpu_hi: '0', sys_cpu_si: '0'}, Mem: {sys_mem_available: '50', sys_mem_total: '100'}}}",
     "Yes;10;1;10;0;20;50;", "None;None;None;None;None;None;None;"},
    {"warnings",
     "{MySQL: {Custom: {Available: '1'}, GlobalStatus: {Threads_connected: '80', Aborted_connects: '60', Uptime: '60',"
     " Questions: '60', Slow_queries: '3'}, GlobalVariables: {max_connections: '100'}},"
     " System: {Cpu: {sys_cpu_user: '85', sys_cpu_nice: '0', sys_cpu_system: '0', sys_cpu_idle: '15',"
     " sys_cpu_iowait: '0', sys_cpu_hi: '0', sys_cpu_si: '0'}, Mem: {sys_mem_available: '8', sys_mem_total: '100'}}}",
     "Yes;80;60;1;3;85;8;", "None;Warning;Warning;None;Warning;Warning;Warning;"},
    {"critical",
     "{MySQL: {Custom: {Available: '0'}, GlobalStatus: {Threads_connected: '95', Aborted_connects: '700', Uptime: '60',"
     " Questions: '60', Slow_queries: '61'}, GlobalVariables: {max_connections: '100'}},"
     " System: {Cpu: {sys_cpu_user: '99', sys_cpu_nice: '0', sys_cpu_system: '0', sys_cpu_idle: '1',"
     " sys_cpu_iowait: '0', sys_cpu_hi: '0', sys_cpu_si: '0'}, Mem: {sys_mem_available: '5', sys_mem_total: '100'}}}",
     "No;95;700;1;61;99;5;", "Critical;Critical;Critical;None;Critical;Critical;Critical;"},
    // The MySQL nodes are always there (their leaves may not be); the system side may be absent.
    {"nothing collected", "{MySQL: {Custom: {}, GlobalStatus: {}, GlobalVariables: {}}}", "(n/a);(n/a);(n/a);(n/a);(n/a);(n/a);(n/a);",
     "None;None;None;None;None;None;None;"},
    {"empty leaves, no elapsed time",
     "{MySQL: {Custom: {Available: ''}, GlobalStatus: {Threads_connected: '', Aborted_connects: '5', Uptime: '0',"
     " Questions: 'x', Slow_queries: ''}, GlobalVariables: {max_connections: '0'}}, System: {Cpu: {}, Mem: {}}}",
     "(n/a);(n/a);(n/a);(n/a);(n/a);(n/a);(n/a);", "None;None;None;None;None;None;None;"},
};

TEST_F(StatementsTest, ShippedMonitorsGiveAValueAndOneOfTheThreeConditions) {
    for (const Inputs& inputs : kInputs) {
        SCOPED_TRACE(inputs.name);
        // A new context for each row; otherwise the arrays would still hold the monitors of the
        // row before.
        qxJSContext* cx = Fresh();
        // Must come before the statements, since each one calls its value function while it builds
        // its object.
        Eval(std::string("var Qorval = ") + inputs.qorval + ";");
        qxString statements;
        m_mgr->AppendAllCounterStatements(statements, nullptr);
        ASSERT_EQ(1, cx->EvaluateScript(statements.GetText(), -1, "statements", 0, nullptr)) << m_errors;
        // The expected texts list the monitors in sorted order, so sorting comes before the
        // elements are read.
        Eval("SortCounters();");
        qxJSObject all = cx->LookupProperty(cx->GetGlobalObject(), "_ALL_COUNTERS").GetObject();
        // The number is taken from the shipped definitions, so a new shipped monitor needs no
        // change here. The check is an ASSERT because the loop uses the same number as its index
        // range.
        const int monitors = std::stoi(Value(ShippedDef(), "SELECT COUNT(*) FROM counter_master JOIN group_master "
                                                           "USING (group_id) WHERE group_type = 0"));
        ASSERT_EQ(monitors, cx->GetArrayLength(all));
        std::string values, conditions;
        for (int i = 0; i < monitors; ++i) {
            qxJSObject element = cx->LookupElement(all, i).GetObject();
            qxString value, condition, gid, cid;
            EXPECT_EQ(1, cx->GetPropertyAsText(element, "Value", value));
            EXPECT_EQ(1, cx->GetPropertyAsText(element, "AlertCondition", condition));
            EXPECT_EQ(1, cx->GetPropertyAsText(element, "GID", gid));
            EXPECT_EQ(1, cx->GetPropertyAsText(element, "CID", cid));
            SCOPED_TRACE(std::string(gid.GetText()) + ":" + cid.GetText());
            EXPECT_NE("", std::string(value.GetText()));
            const std::string level = condition.GetText();
            EXPECT_TRUE(level == "None" || level == "Warning" || level == "Critical") << level;
            // Placed after the general checks: later monitors must still give a value and a known
            // level, and are only left out of the exact comparison.
            if (!FirstVersionMonitor(atoi(gid.GetText()), atoi(cid.GetText()))) continue;
            values += std::string(value.GetText()) + ";";
            conditions += std::string(condition.GetText()) + ";";
        }
        // In the last row the divisors are 0 or the leaves are not numbers; such a monitor must
        // read "(n/a)" and must not alert.
        EXPECT_EQ(inputs.values, values);
        EXPECT_EQ(inputs.conditions, conditions);
        // Fresh() emptied the text, so this covers exactly the present row, including errors
        // reported by a script that still succeeded.
        EXPECT_EQ("", m_errors);
    }
}

TEST_F(StatementsTest, ManagedGroupsPassMGDThrough) {
    qxJSContext* cx = Fresh();
    Eval("var Qorval = {MySQL: {Custom: {}, GlobalStatus: {}, GlobalVariables: {}}};");
    qxString statements;
    m_mgr->AppendAllCounterStatements(statements, "1,2,3,4");
    ASSERT_EQ(1, cx->EvaluateScript(statements.GetText(), -1, "statements", 0, nullptr)) << m_errors;
    // Groups 1 to 4 hold 25 monitors; the other groups are evaluated as usual.
    EXPECT_EQ("25|25|0",
              Eval("var flagged = 0, mgd = 0, conditions = 0;"
                   "for (var i = 0; i < _ALL_COUNTERS.length; i++) { var o = _ALL_COUNTERS[i];"
                   "  if (o.GID > 4) { if (o.Value === 'MGD' || !('AlertCondition' in o)) mgd = -1000; continue; }"
                   "  flagged++; if (o.Value === 'MGD') mgd++; if ('AlertCondition' in o) conditions++; }"
                   "flagged + '|' + mgd + '|' + conditions"));
}

}  // namespace
}  // namespace counterstest
