// Counter evaluation over the shipped counters in a real script context (no server: every
// value reads "(n/a)"): selection by mode, alert-only and group flags, the order after
// SortCounters, failing counters in page and alert-only walks, the stop event, dashboards and
// single counters.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "src/qxjscontext.h"
#include "src/qxthread.h"
#include "tests/counters/counters_fixture.h"
#include "web/objectbase.h"

namespace counterstest {
namespace {

struct Report {
    std::string message;
    std::string file;
    int line;
};

void Collect(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    auto* reports = static_cast<std::vector<Report>*>(cx->GetOwner());
    reports->push_back({message ? message : "", report && report->filename ? report->filename : "",
                        report ? report->lineno : 0});
}

qxEvent* s_stopEvent = nullptr;
duk_ret_t StopNow(duk_context*) {
    s_stopEvent->Signal();
    return 0;
}

struct Element {
    int gid, cid, gseq, cseq;
    std::string value;
    int hasWarning, hasCritical, hasCondition;
};

class EvaluateTest : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        m_mgr = Start();
        // A whole walk of the default counters is one request: a sanitized build on a busy
        // machine needs more than the server's half second.
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        ASSERT_TRUE(m_runtime);
    }
    void TearDown() override {
        Drop();
        m_runtime.reset();
        CountersTest::TearDown();
    }
    qxJSContext* Fresh() {
        Drop();
        m_reports.clear();
        m_cx.reset(new qxJSContext(m_runtime.get(), Collect, &m_reports));
        m_params.reset(new ResolveParams());
        m_params->cx = m_cx.get();
        m_resolver.reset(new ResolveMgr(*m_params));
        return m_cx.get();
    }
    void Drop() {
        m_resolver.reset();
        m_params.reset();
        m_cx.reset();
    }
    std::vector<Element> Read(const char* array) {
        std::vector<Element> out;
        qxJSValue all = m_cx->LookupProperty(m_cx->GetGlobalObject(), array);
        int length = m_cx->GetArrayLength(all.GetObject());
        for (int i = 0; i < length; ++i) {
            qxJSObject element = m_cx->LookupElement(all.GetObject(), i).GetObject();
            auto text = [&](const char* name) {
                qxString value;
                m_cx->GetPropertyAsText(element, name, value);
                return std::string(value.GetText());
            };
            auto has = [&](const char* name) { return m_cx->GetPropertyType(element, name) != 0 ? 1 : 0; };
            out.push_back({atoi(text("GID").c_str()), atoi(text("CID").c_str()), atoi(text("GSeq").c_str()),
                           atoi(text("CSeq").c_str()), text("Value"), has("Warning"), has("Critical"),
                           has("AlertCondition")});
        }
        return out;
    }
    static const Element* Find(const std::vector<Element>& all, int gid, int cid) {
        for (const Element& e : all)
            if (e.gid == gid && e.cid == cid) return &e;
        return nullptr;
    }
    // A user monitor with that Value in a new group; its group id.
    int SaveMonitor(const char* group, const char* name, const char* value, const char* extra = nullptr) {
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Value", new qxString(value));
        table.Insert("AlertCondition", new qxString("QvAlertAbove"));
        if (extra) table.Insert("Uptime", new qxString(extra));
        table.Insert("Enabled", new qxString("1"));
        EXPECT_EQ(1, m_mgr->SaveCounterToGroup(table, group, name, 0, 0));
        CounterGroup* saved = m_mgr->GetGroupByName(group);
        return saved ? saved->GetId() : 0;
    }

    CounterMgr* m_mgr = nullptr;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::unique_ptr<qxJSContext> m_cx;
    std::unique_ptr<ResolveParams> m_params;
    std::unique_ptr<ResolveMgr> m_resolver;
    std::vector<Report> m_reports;
};

// The notifier's walk without host collection (alert-only 2) leaves out the monitors of Catalog
// "System" in either spelling, and only those.
TEST_F(EvaluateTest, AlertWalkWithoutSystemLeavesOutTheSystemCatalog) {
    for (const char* catalog : {"\"System\"", "'system'"}) {
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Value", new qxString("'5'"));
        table.Insert("AlertCondition", new qxString("QvAlertAbove"));
        table.Insert("Catalog", new qxString(catalog));
        table.Insert("Enabled", new qxString("1"));
        ASSERT_EQ(1, m_mgr->SaveCounterToGroup(table, "Hosts", catalog, 0, 0));
    }
    const int hosts = m_mgr->GetGroupByName("Hosts")->GetId();
    struct Case {
        int alertOnly;
        bool system;
    } cases[] = {{1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("alert-only " + std::to_string(c.alertOnly));
        ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, c.alertOnly));
        std::vector<Element> all = Read("_ALL_COUNTERS");
        int system = 0;
        for (const Element& e : all) system += e.gid == hosts;
        EXPECT_EQ(c.system ? 2 : 0, system) << hosts << " " << (m_reports.empty() ? "" : m_reports[0].message);
        EXPECT_NE(nullptr, Find(all, 2, 1));  // a MySQL monitor stays
    }
}

// The notifier's mode-0 walk keeps a delta monitor (one with an Uptime) only when its Uptime
// reads as empty text, as the round does with the record: the Uptime runs first and the
// monitor's statement only then. The delta walk (mode 1) runs every statement.
TEST_F(EvaluateTest, TheNotifiersModeZeroWalkRunsADeltaMonitorOnlyWhenItsUptimeReadsEmpty) {
    const struct {
        const char* uptime;
        bool notifierRuns;  // the statement runs in the notifier's mode-0 walk
        bool pushed;        // and leaves its element
    } cases[] = {
        {"'3600'", false, false},
        {"60", false, false},
        {"null", false, false},
        {"false", false, false},
        {"''", true, true},
        {"undefined", true, true},
        {"(function () { return '1'; })", true, true},  // a function: the read calls it
        {"[]", true, true},
        {"(function () { throw new Error('broken uptime'); })()", true, false},  // reported
        {"Qorval.MySQL.GlobalStatus.Uptime", true, true},  // no sample here: empty
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string value = "'case " + std::to_string(i) + "'";
        ASSERT_NE(0, SaveMonitor("Deltas", ("delta " + std::to_string(i)).c_str(), value.c_str(), cases[i].uptime));
    }
    auto pushed = [&](size_t i) {
        for (const Element& e : Read("_ALL_COUNTERS"))
            if (e.value == "case " + std::to_string(i)) return true;
        return false;
    };
    auto reported = [&]() {
        for (const Report& r : m_reports)
            if (r.message.find("broken uptime") != std::string::npos) return true;
        return false;
    };
    const struct {
        int mode, alertOnly;
        bool gated;
    } walks[] = {{0, 1, true}, {0, 2, true}, {1, 1, false}};
    for (const auto& walk : walks) {
        SCOPED_TRACE(testing::Message() << "mode " << walk.mode << " alert-only " << walk.alertOnly);
        ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, walk.mode, walk.alertOnly));
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const bool runs = !walk.gated || cases[i].notifierRuns;
            const bool throws = i == 8;
            EXPECT_EQ(runs && !throws, pushed(i)) << cases[i].uptime;
        }
        EXPECT_TRUE(reported());  // the throwing Uptime runs its statement in every walk
    }
}

TEST_F(EvaluateTest, MonitorsBySelectionModeInSequenceOrder) {
    // (mode, alert-only) -> which of the connection group's counters are pushed: 2/1 has no
    // Uptime, 2/2 has one; modes without a monitor selection push nothing.
    struct Case {
        int mode, alertOnly, result, usage, aborted;
    } cases[] = {{0, 0, 1, 1, 1}, {0, 1, 1, 1, 1}, {1, 1, 1, 0, 1}, {3, 0, 1, 0, 1},
                 {5, 0, 1, 1, 1}, {2, 0, 1, 0, 0}, {4, 0, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " alert-only " + std::to_string(c.alertOnly));
        EXPECT_EQ(c.result, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, c.mode, c.alertOnly));
        EXPECT_TRUE(m_reports.empty()) << m_reports[0].message;
        std::vector<Element> all = Read("_ALL_COUNTERS");
        EXPECT_EQ(c.usage, Find(all, 2, 1) != nullptr);
        EXPECT_EQ(c.aborted, Find(all, 2, 2) != nullptr);
        for (size_t i = 1; i < all.size(); ++i)
            EXPECT_TRUE(std::make_pair(all[i - 1].gseq, all[i - 1].cseq) <= std::make_pair(all[i].gseq, all[i].cseq));
        if (c.mode == 0 && !c.alertOnly) {
            EXPECT_NE(nullptr, Find(all, 1, 1));
        }
        // Only monitors: no chart or real-time array is filled by this walk.
        EXPECT_TRUE(Read("_DASHBOARD_MYSQL_COUNTERS").empty());
        EXPECT_TRUE(Read("_REALTIME_COUNTERS").empty());
    }
}

TEST_F(EvaluateTest, GroupFlagsGiveManagedElements) {
    ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), "2", nullptr, 0, 0));
    std::vector<Element> all = Read("_ALL_COUNTERS");
    int managed = 0;
    for (const Element& e : all) {
        if (e.gid != 2) {
            EXPECT_NE("MGD", e.value);
            continue;
        }
        ++managed;
        EXPECT_EQ("MGD", e.value);
        EXPECT_EQ(0, e.hasWarning + e.hasCritical + e.hasCondition);
    }
    EXPECT_GT(managed, 1);
}

TEST_F(EvaluateTest, FailingCounterStopsPageWalksAndIsSkippedInAlertOnlyWalks) {
    ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    size_t everything = Read("_ALL_COUNTERS").size();
    int broken = SaveMonitor("Broken", "no such function", "nosuch()");
    ASSERT_GT(broken, 0);

    // Alert-only: reported once, every other monitor pushed and sorted.
    EXPECT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    ASSERT_EQ(1u, m_reports.size());
    EXPECT_EQ("Broken -- no such function", m_reports[0].file);
    std::vector<Element> all = Read("_ALL_COUNTERS");
    EXPECT_EQ(nullptr, Find(all, broken, 1));
    EXPECT_EQ(everything, all.size());

    // A page walk stops at the failing counter; the groups before it stay, "SortCounters();"
    // does not run.
    EXPECT_EQ(0, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 0));
    ASSERT_EQ(1u, m_reports.size());
    EXPECT_EQ("Broken -- no such function", m_reports[0].file);
    EXPECT_LT(Read("_ALL_COUNTERS").size(), everything);
}

// A counter's statement is compiled once: later rounds, on other contexts and other heaps, load
// its bytecode; a saved definition or other group flags give another statement, compiled
// afresh with the new value; a statement that does not compile is reported in every round.
TEST_F(EvaluateTest, CounterStatementsAreCompiledOncePerDefinition) {
    const int group = SaveMonitor("Cached", "probe", "'first' + 1");
    ASSERT_GT(group, 0);
    auto value = [&]() {
        const std::vector<Element> all = Read("_ALL_COUNTERS");
        for (const Element& e : all)
            if (e.gid == group) return e.value;
        return std::string("(missing)");
    };
    ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    EXPECT_EQ("first1", value());
    const int compiled = CounterMgr::GetStatementCompileCountForTest();
    std::unique_ptr<qxJSRuntime> other(qxJSRuntime::Create(64u << 20, 5000));
    ASSERT_TRUE(other);
    for (qxJSRuntime* heap : {m_runtime.get(), other.get(), m_runtime.get()}) {
        Drop();
        m_reports.clear();
        m_cx.reset(new qxJSContext(heap, Collect, &m_reports));
        m_params.reset(new ResolveParams());
        m_params->cx = m_cx.get();
        m_resolver.reset(new ResolveMgr(*m_params));
        ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(m_cx.get(), nullptr, nullptr, 0, 1));
        EXPECT_TRUE(m_reports.empty());
        EXPECT_EQ("first1", value());
    }
    Drop();
    other.reset();
    EXPECT_EQ(compiled, CounterMgr::GetStatementCompileCountForTest());

    // (step, group flags, the value, statements compiled by the round)
    const std::string managed = std::to_string(group);
    struct Case {
        const char* step;
        const char* flags;
        const char* value;
        int compiles;
    } cases[] = {{"definition saved", nullptr, "second", 1},
                 {"again", nullptr, "second", 0},
                 {"group managed", managed.c_str(), "MGD", 1},
                 {"managed again", managed.c_str(), "MGD", 0},
                 {"flags off", nullptr, "second", 0}};
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Value", new qxString("'second'"));
    table.Insert("AlertCondition", new qxString("QvAlertAbove"));
    table.Insert("Enabled", new qxString("1"));
    CounterGroup* cached = m_mgr->GetGroupByName("Cached");
    ASSERT_NE(nullptr, cached);
    int counterId = 0;
    ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    for (const Element& e : Read("_ALL_COUNTERS"))
        if (e.gid == group) counterId = e.cid;
    ASSERT_GT(counterId, 0);
    ASSERT_EQ(1, m_mgr->SaveCounterToGroup(table, "Cached", "probe", counterId, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const int before = CounterMgr::GetStatementCompileCountForTest();
        ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), c.flags, nullptr, 0, 1));
        EXPECT_EQ(c.value, value());
        EXPECT_EQ(before + c.compiles, CounterMgr::GetStatementCompileCountForTest());
    }

    SaveMonitor("Unparsable", "open brace", "{");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
        ASSERT_EQ(1u, m_reports.size());
        EXPECT_EQ("Unparsable -- open brace", m_reports[0].file);
        EXPECT_EQ("second", value());
    }
}

// An alert-only walk keeps its group's statements between rounds: every change of a definition
// (a saved value, a counter turned off and on, the group turned off and on)
// shows in the next round of both walks.
TEST_F(EvaluateTest, AlertRoundsFollowEveryDefinitionChange) {
    const int group = SaveMonitor("Planned", "probe", "'one'");
    ASSERT_GT(group, 0);
    int counterId = 0;
    ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    for (const Element& e : Read("_ALL_COUNTERS"))
        if (e.gid == group) counterId = e.cid;
    ASSERT_GT(counterId, 0);
    // What each walk (alert-only 1, and 0) gives for the counter: its value or "" when absent.
    auto values = [&](int alertOnly) {
        EXPECT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, alertOnly));
        for (const Element& e : Read("_ALL_COUNTERS"))
            if (e.gid == group && e.cid == counterId) return e.value;
        return std::string();
    };
    struct Case {
        const char* step;
        const char* value;      // saved Value; null: the group is switched instead
        const char* enabled;    // saved Enabled
        int groupEnabled;
        const char* alertWalk;  // the value an alert-only round gives, "" absent
        const char* fullWalk;
    } cases[] = {{"value saved", "'two'", "1", 1, "two", "two"},
                 {"counter off", "'two'", "0", 1, "", ""},
                 {"counter on", "'three'", "1", 1, "three", "three"},
                 {"group off", nullptr, nullptr, 0, "", ""},
                 {"group on", nullptr, nullptr, 1, "three", "three"},
                 {"value saved again", "'four'", "1", 1, "four", "four"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        values(1);  // a round of the previous definitions first
        if (c.value) {
            qxDictionary table(0, qxDictionary::DeleteEntry);
            table.Insert("Value", new qxString(c.value));
            table.Insert("AlertCondition", new qxString("QvAlertAbove"));
            table.Insert("Enabled", new qxString(c.enabled));
            ASSERT_EQ(1, m_mgr->SaveCounterToGroup(table, "Planned", "probe", counterId, 0));
        } else {
            CounterGroup* planned = m_mgr->GetGroupByName("Planned");
            ASSERT_NE(nullptr, planned);
            planned->SetEnabled(c.groupEnabled);
        }
        EXPECT_EQ(c.alertWalk, values(1));
        EXPECT_EQ(c.fullWalk, values(0));
        EXPECT_TRUE(m_reports.empty());
    }
}

// A counter that runs away fails alone, in its share of the walk's time: a page walk pushes its
// element (its names and ids, the value "(n/a)") and goes on, an alert-only walk leaves it out
// and goes on; every other monitor is there, sorted. Neither walk reports it as a script error:
// the log names it, once per walk.
TEST_F(EvaluateTest, EndlessCounterFailsAloneInItsShareOfTheWalk) {
    Drop();
    m_runtime.reset(qxJSRuntime::Create(64u << 20, 2000));
    ASSERT_TRUE(m_runtime);
    size_t counts[2];
    for (int alertOnly : {0, 1}) {
        ASSERT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, alertOnly));
        counts[alertOnly] = Read("_ALL_COUNTERS").size();
    }
    const int endless = SaveMonitor("Endless", "spins", "(function () { while (true) {} })()");
    ASSERT_GT(endless, 0);
    struct Case {
        int alertOnly;
        size_t count;
        bool pushed;
    } const cases[] = {{0, counts[0] + 1, true}, {1, counts[1], false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alertOnly ? "alert-only walk" : "page walk");
        ClearLog();
        EXPECT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, c.alertOnly));
        EXPECT_TRUE(m_reports.empty()) << m_reports[0].message;
        const std::vector<Element> all = Read("_ALL_COUNTERS");
        EXPECT_EQ(c.count, all.size());
        const Element* spins = nullptr;
        for (const Element& e : all)
            if (e.gid == endless) spins = &e;
        if (c.pushed) {
            ASSERT_NE(nullptr, spins);
            EXPECT_EQ("(n/a)", spins->value);
            EXPECT_NE(0, spins->gseq);
        } else {
            EXPECT_EQ(nullptr, spins);
        }
        // "SortCounters();" ran after it.
        for (size_t i = 1; i < all.size(); ++i)
            EXPECT_TRUE(std::make_pair(all[i - 1].gseq, all[i - 1].cseq) <= std::make_pair(all[i].gseq, all[i].cseq));
        EXPECT_EQ(1, Count("Counter Endless -- spins ran past its share of the script time-out")) << Log();
    }
}

TEST_F(EvaluateTest, StopEvent) {
    qxEvent stop;
    stop.Signal();
    EXPECT_EQ(0, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, &stop, 0, 0));
    EXPECT_EQ(0, m_mgr->EvaluateScriptFiles(m_cx.get(), nullptr, &stop));
    EXPECT_EQ(1, m_mgr->EvaluateGroupsOfType(m_cx.get(), 0, nullptr, &stop, 0, 0, nullptr));

    // Set by a counter in the middle of the walk: the group walk ends, the group-type walk
    // answers 1 and "SortCounters();" does not run.
    qxEvent midway;
    s_stopEvent = &midway;
    SaveMonitor("Stopper", "stops", "StopNow()");
    qxJSContext* cx = Fresh();
    ASSERT_NE(nullptr, cx->DefineFunction(cx->GetGlobalObject(), "StopNow", StopNow, 0, 0));
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, nullptr, nullptr));
    ASSERT_EQ(1, cx->EvaluateScript("var sorted = 0; SortCounters = function () { sorted = 1; };", -1, "t", 1,
                                    nullptr));
    EXPECT_EQ(1, m_mgr->EvaluateGroupsOfType(cx, 0, nullptr, &midway, 0, 0, nullptr));
    qxJSValue sorted = cx->LookupProperty(cx->GetGlobalObject(), "sorted");
    EXPECT_EQ(0, sorted.GetNumber());
    CounterGroup* stopper = m_mgr->GetGroupByName("Stopper");
    ASSERT_NE(nullptr, stopper);
    EXPECT_EQ(0, stopper->EvaluateCounters(cx, nullptr, "Current", 0, &midway, 0, 0, nullptr));
    s_stopEvent = nullptr;
}

TEST_F(EvaluateTest, ScriptFilesHelperFirstAndUnknownName) {
    qxJSContext* cx = Fresh();
    EXPECT_EQ(1, m_mgr->EvaluateScriptFiles(cx, "js/nosuch.js", nullptr));
    EXPECT_EQ(0, cx->GetPropertyType(cx->GetGlobalObject(), "_ALL_COUNTERS"));
    EXPECT_EQ(1, m_mgr->EvaluateScriptFiles(cx, "js/init.js", nullptr));
    EXPECT_NE(0, cx->GetPropertyType(cx->GetGlobalObject(), "_ALL_COUNTERS"));

    // A helper function that init.js replaces: the helper script ran first.
    ASSERT_GT(m_mgr->EditGenericFunctions(0, "QvFormat", "n", "return 'helper';"), 0);
    m_mgr->BuildHelperFunctionsScript();
    cx = Fresh();
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, nullptr, nullptr));
    qxJSValue result;
    ASSERT_EQ(1, cx->EvaluateScript("QvFormat(1.5)", -1, "t", 1, &result));
    EXPECT_STREQ("1.5", result.GetStringBytes());
}

// Each script file is compiled once per text; every context loads the bytecode and gets the
// file's globals; a changed file (a generic function edited, a new init script) is compiled
// again, and only that file.
TEST_F(EvaluateTest, ScriptFilesAreCompiledOncePerText) {
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(Fresh(), nullptr, nullptr));
    const int compiled = m_mgr->GetScriptCompileCountForTest();
    for (int i = 0; i < 3; ++i) {
        qxJSContext* cx = Fresh();
        ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, nullptr, nullptr));
        EXPECT_NE(0, cx->GetPropertyType(cx->GetGlobalObject(), "_ALL_COUNTERS"));
        EXPECT_NE(0, cx->GetPropertyType(cx->GetGlobalObject(), "SortCounters"));
    }
    EXPECT_EQ(compiled, m_mgr->GetScriptCompileCountForTest());

    ASSERT_GT(m_mgr->EditGenericFunctions(0, "QvProbe", "", "return 'probe';"), 0);
    m_mgr->BuildHelperFunctionsScript();
    qxJSContext* cx = Fresh();
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, nullptr, nullptr));
    qxJSValue result;
    ASSERT_EQ(1, cx->EvaluateScript("QvProbe()", -1, "t", 1, &result));
    EXPECT_STREQ("probe", result.GetStringBytes());
    EXPECT_EQ(compiled + 1, m_mgr->GetScriptCompileCountForTest());

    qxString init;
    ASSERT_EQ(1, m_mgr->GetScriptFile("js/init.js", init));
    m_mgr->SetScriptFileForTest("js/init.js", (std::string(init.GetText()) + "\nvar probeMark = 2;").c_str());
    cx = Fresh();
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, "js/init.js", nullptr));
    ASSERT_EQ(1, cx->EvaluateScript("probeMark", -1, "t", 1, &result));
    EXPECT_EQ(2, result.GetNumber());
    EXPECT_EQ(compiled + 2, m_mgr->GetScriptCompileCountForTest());
}

TEST_F(EvaluateTest, EmptyScriptTableIsLoadedAndABrokenInitScriptFailsEveryEvaluation) {
    m_mgr->SetScriptFileForTest(nullptr, nullptr);
    qxString text;
    ASSERT_EQ(0, m_mgr->GetScriptFile("js/init.js", text));
    EXPECT_EQ(1, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 0));
    EXPECT_EQ(1, m_mgr->GetScriptFile("js/init.js", text));
    EXPECT_EQ(1, m_mgr->GetScriptFile(CounterMgr::kHelperScript, text));
    EXPECT_NE(nullptr, Find(Read("_ALL_COUNTERS"), 2, 1));

    m_mgr->SetScriptFileForTest("js/init.js", "function SortCounters( {");
    EXPECT_EQ(0, m_mgr->EvaluateAllMonitors(Fresh(), nullptr, nullptr, 0, 1));
    ASSERT_EQ(1u, m_reports.size());
    EXPECT_EQ("js/init.js", m_reports[0].file);
    EXPECT_EQ(0, m_mgr->EvaluateDashboardCounters(Fresh(), 0, 0, "Overview"));
    EXPECT_EQ(0, m_mgr->EvaluateScriptFiles(Fresh(), nullptr, nullptr));
    EXPECT_EQ(0, m_mgr->EvaluateScriptFiles(Fresh(), "js/init.js", nullptr));
}

TEST_F(EvaluateTest, Dashboards) {
    struct Case {
        int system, mode;
        const char* name;
        int result;
        const char* array;
        int gid;  // 0: nothing pushed
        std::vector<int> cids;  // the charts pushed, in sequence order
    } cases[] = {
        {0, 0, "Overview", 1, "_DASHBOARD_MYSQL_COUNTERS", 23, {1, 5, 10}},  // Current charts in mode 0
        {0, 1, "Overview", 1, "_DASHBOARD_MYSQL_COUNTERS", 23, {2, 3, 4, 6, 7, 8, 9, 11, 12}},  // Delta in mode 1
        {1, 1, "Overview", 1, "_DASHBOARD_SYSTEM_COUNTERS", 24, {1, 6}},
        {1, 0, "Overview", 1, "_DASHBOARD_SYSTEM_COUNTERS", 24, {2, 3, 4, 5}},
        {0, 6, "Overview", 1, "_DASHBOARD_MYSQL_COUNTERS", 23, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {0, 0, "OtherSide", 1, "_DASHBOARD_MYSQL_COUNTERS", 0, {}},
        {0, 0, "Long", 1, "_DASHBOARD_MYSQL_COUNTERS", 23, {1}},
        {0, 0, nullptr, 1, "_DASHBOARD_MYSQL_COUNTERS", 23, {1, 5, 10}},
    };
    ASSERT_EQ(1, m_mgr->CreateDashboard("OtherSide", "", "1"));
    std::string list;
    for (int id = 1000; id < 1150; ++id) list += std::to_string(id) + ",";
    list += "1";  // the 151st id
    ASSERT_EQ(1, m_mgr->CreateDashboard("Long", list.c_str(), ""));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(all)") + " mode " + std::to_string(c.mode));
        EXPECT_EQ(c.result, m_mgr->EvaluateDashboardCounters(Fresh(), c.system, c.mode, c.name));
        EXPECT_TRUE(m_reports.empty());
        std::vector<Element> pushed = Read(c.array);
        if (c.gid) {
            ASSERT_EQ(c.cids.size(), pushed.size());
            for (size_t i = 0; i < pushed.size(); ++i) {
                EXPECT_EQ(c.gid, pushed[i].gid);
                EXPECT_EQ(c.cids[i], pushed[i].cid);
            }
        } else {
            EXPECT_TRUE(pushed.empty());
        }
        EXPECT_TRUE(Read("_ALL_COUNTERS").empty());
    }
    ClearLog();
    EXPECT_EQ(0, m_mgr->EvaluateDashboardCounters(Fresh(), 0, 0, "No such"));
    EXPECT_EQ(1, Count("Dashboard not found"));
}

TEST_F(EvaluateTest, SingleCounter) {
    qxJSContext* cx = Fresh();
    ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(cx, nullptr, nullptr));
    EXPECT_EQ(1, m_mgr->EvaluateCounterJS(cx, 2, 2));
    std::vector<Element> all = Read("_ALL_COUNTERS");
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(2, all[0].cid);
    EXPECT_EQ(1, m_mgr->EvaluateCounterJS(cx, 2, 999));  // the empty statement
    EXPECT_EQ(1u, Read("_ALL_COUNTERS").size());

    ClearLog();
    EXPECT_EQ(0, m_mgr->EvaluateCounterJS(cx, 99, 1));
    EXPECT_EQ(1, Count("EvaluateCounterJS: Group with ID 99 not found"));

    int broken = SaveMonitor("Broken", "bad", "nosuch()");
    int id = m_mgr->GetGroup(broken)->FindCounterIdByName("bad");
    EXPECT_EQ(0, m_mgr->EvaluateCounterJS(cx, broken, id));
    ASSERT_EQ(1u, m_reports.size());
    EXPECT_EQ("Broken", m_reports[0].file);
}

TEST_F(EvaluateTest, OneCounterOverASample) {
    ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
    ConnectionDetails server;
    server.name.SetAs("db1");
    server.directoryPath.SetAs(m_dir.c_str());  // no stores: every value reads "(n/a)"
    struct Case {
        int group, counter;
        const char* name;
    } cases[] = {{23, 1, "Connections"}, {2, 1, "Connection usage"}};
    for (const Case& c : cases) {
        ObjectBase page(nullptr, 0);
        qxString out("[");
        int position = 1700000000;
        CounterEvalRequest request;
        request.server = &server;
        request.groupId = c.group;
        request.counterId = c.counter;
        request.samplePosition = &position;
        request.output = &out;
        EXPECT_EQ(1, page.EvaluateCountersForSamples(request)) << page.m_body.GetText();
        std::string text = out.GetText();
        EXPECT_NE(std::string::npos, text.find(std::string("\"Name\":\"") + c.name + "\"")) << text;
        EXPECT_EQ("\"TS\":\"1700000000\"}", text.substr(text.size() - 18));
    }
    ObjectBase page(nullptr, 0);
    qxString out;
    CounterEvalRequest request;
    request.server = &server;
    request.groupId = 99;
    request.output = &out;
    EXPECT_EQ(0, page.EvaluateCountersForSamples(request));
    EXPECT_STREQ("", out.GetText());
    ObjectBase::SetScriptRuntimeForTest(nullptr);
}

}  // namespace
}  // namespace counterstest
