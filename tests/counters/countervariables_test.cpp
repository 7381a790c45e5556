// The metric names counter expressions read (the variable table of history pages), counter
// lists, realtime groups and the dashboard chart groups, over a shipped file with a group of
// expressions made for the purpose and a second realtime group.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <pcre.h>

#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "src/qxjscontext.h"
#include "src/qxthread.h"
#include "tests/counters/counters_fixture.h"

namespace {

using namespace counterstest;

// The expressions of the test group (a user group of monitors): counter name, Value, Uptime.
struct TestCounter {
    // Also the key into m_ids, so tests must spell it exactly as it stands in the table below.
    const char* name;
    const char* value;
    // Null leaves the counter without an Uptime property.
    const char* uptime;
};
const TestCounter kExtractionCounters[] = {
    {"Divide",
     "QvValue(function () { return Qorval.MySQL.GlobalStatus.Threads_connected / "
     "Qorval.MySQL.GlobalVariables.max_connections; })",
     nullptr},
    {"Lower case", "QvValue(function () { return qorval.mysql.globalstatus.Questions; })", nullptr},
    {"Two dots", "QvValue(function () { return Qorval.System.Cpu; })", nullptr},
    {"Availability",
     "QvValue(function () { return String(Qorval.MySQL.Custom.Available) + \"Qorval.MySQL.Custom.Available\"; })",
     nullptr},
    {"Fourth dot", "QvValue(function () { return Qorval.MySQL.GlobalStatus.Com_select.x; })", nullptr},
    {"Cut and repeated",
     "QvValue(function () { return Qorval.MySQL.GlobalStatus.Bytes_sent-Qorval.MySQL.GlobalStatus.Bytes_received + "
     "Qorval.MySQL.GlobalStatus.Bytes_sent; })",
     nullptr},
    {"Delta", "QvValue(function () { return Qorval.MySQL.GlobalStatus.Com_select; })",
     "Qorval.MySQL.GlobalStatus.Uptime_since_flush_status"},
    {"Slow", "QvValue(function () { return Qorval.MySQL.GlobalStatus.Slow_queries; })", nullptr},
};

// Keeps only the keys, in their own letter case. The set makes comparisons independent of the
// order in the table.
std::set<std::string> Names(const qxDictionary& variables) {
    std::set<std::string> names;
    for (qxDictionaryIterator it(variables); !it.IsEnd(); it.Next()) names.insert(it.GetKey()->GetText());
    return names;
}

// The caller owns the result. Only the keys matter, in the form "group_counter"; the values are
// empty placeholders.
qxDictionary* CounterList(const std::vector<std::string>& keys) {
    auto* list = new qxDictionary(0, qxDictionary::DeleteEntry);
    for (const std::string& key : keys) list->Insert(key.c_str(), new qxString(""));
    return list;
}

// Group lookups the walks make, by group id.
std::mutex s_lookupsLock;
// Guarded by s_lookupsLock. It sits at file level because the hook is a plain function that
// carries no data of its own, and so it has to be cleared for each test.
std::map<int, int> s_lookups;
void CountLookup(int groupId) {
    std::lock_guard<std::mutex> guard(s_lookupsLock);
    ++s_lookups[groupId];
}

class CounterVariablesTest : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        m_mgr = Start();
        for (const TestCounter& c : kExtractionCounters) {
            qxDictionary table(0, qxDictionary::DeleteEntry);
            table.Insert("Value", new qxString(c.value));
            if (c.uptime) table.Insert("Uptime", new qxString(c.uptime));
            table.Insert("Enabled", new qxString("1"));
            // The group is given by name and fetched only after the loop, so the first save has to
            // bring it into being.
            ASSERT_EQ(1, m_mgr->SaveCounterToGroup(table, "Extraction", c.name, 0, 0)) << Log();
        }
        // A second realtime group, before the shipped one in the group table's key order.
        qxDictionary chart(0, qxDictionary::DeleteEntry);
        chart.Insert("Caption", new qxString("Opened tables"));
        chart.Insert("SeriesCaption", new qxString("[\"Opened\"]"));
        chart.Insert("SeriesValues",
                     new qxString("[QvValue(function () { return Qorval.MySQL.GlobalStatus.Opened_tables; })]"));
        chart.Insert("Enabled", new qxString("1"));
        // The last argument goes with the kind of group: 3 for this realtime one, 0 for the
        // monitors above, 1 where a chart is saved to "Dashboard MySQL".
        ASSERT_EQ(1, m_mgr->SaveCounterToGroup(chart, "Realtime two", "Opened tables", 0, 3)) << Log();
        CounterGroup* group = m_mgr->GetGroupByName("Extraction");
        ASSERT_NE(nullptr, group);
        m_group = group->GetId();
        // Ids are looked up and not assumed, so the tests do not depend on the numbers the manager
        // gives out.
        for (const TestCounter& c : kExtractionCounters) m_ids[c.name] = group->FindCounterIdByName(c.name);
        CounterGroup* realtime = m_mgr->GetGroupByName("Realtime two");
        ASSERT_NE(nullptr, realtime);
        m_realtimeGroup = realtime->GetId();
        m_realtimeCounter = realtime->FindCounterIdByName("Opened tables");
        // Its key must come first among the realtime groups' keys, as "1002" comes before "5".
        ASSERT_LT(std::to_string(m_realtimeGroup), "5");
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        {
            std::lock_guard<std::mutex> guard(s_lookupsLock);
            // Counts survive from test to test, as the map is not part of the fixture.
            s_lookups.clear();
        }
    }
    void TearDown() override {
        // The hook is static and would outlive the test, so it is removed before anything else is
        // taken down.
        CounterMgr::SetGroupLookupHookForTest(nullptr);
        m_runtime.reset();
        CountersTest::TearDown();
    }
    // Takes the group first, while the manager's function wants the counter first. scanned tells
    // an expression without names (empty set, true) from no expression at all (empty set, false).
    std::set<std::string> Extract(int groupId, int counterId, bool* scanned = nullptr) {
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        bool result = m_mgr->ExtractCounterVariables(variables, counterId, groupId, nullptr);
        if (scanned) *scanned = result;
        return Names(variables);
    }
    // Runs writer on a thread: true when it got the manager's write lock within 10 s.
    static bool WriterGetsTheLock(CounterMgr* mgr) {
        // Called for the write lock it needs, not for the file. It runs on another thread so that
        // the lock is tried by someone other than the thread that just did the walk.
        auto done = std::async(std::launch::async, [mgr] { mgr->SetScriptFileForTest("js/none.js", nullptr); });
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // "<test group>_<id of the named counter>".
    std::string Key(const char* name) { return std::to_string(m_group) + "_" + std::to_string(m_ids[name]); }

    CounterMgr* m_mgr = nullptr;
    int m_group = 0;
    std::map<std::string, int> m_ids;
    int m_realtimeGroup = 0;
    int m_realtimeCounter = 0;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

TEST_F(CounterVariablesTest, ExpressionsYieldTheMetricNamesTheyRead) {
    // A name has four parts. Qorval.System.Cpu has three and gives nothing; in Com_select.x the
    // fourth dot ends the name, and in "Bytes_sent-Qorval..." the minus does. A repeated name
    // counts once, and lower case matches but is kept as written. Qorval.MySQL.Custom.Available is
    // left out here, both as code and inside a string; the list extraction is what adds it.
    struct Case {
        const char* counter;
        std::set<std::string> names;
    } cases[] = {
        {"Divide", {"Qorval.MySQL.GlobalStatus.Threads_connected", "Qorval.MySQL.GlobalVariables.max_connections"}},
        {"Lower case", {"qorval.mysql.globalstatus.Questions"}},
        {"Two dots", {}},
        {"Availability", {}},
        {"Fourth dot", {"Qorval.MySQL.GlobalStatus.Com_select"}},
        {"Cut and repeated", {"Qorval.MySQL.GlobalStatus.Bytes_sent", "Qorval.MySQL.GlobalStatus.Bytes_received"}},
        // The Uptime text as it is, besides the expression's names.
        {"Delta", {"Qorval.MySQL.GlobalStatus.Com_select", "Qorval.MySQL.GlobalStatus.Uptime_since_flush_status"}},
    };
    for (const Case& c : cases) {
        bool scanned = false;
        EXPECT_EQ(c.names, Extract(m_group, m_ids[c.counter], &scanned)) << c.counter;
        // True even for the two cases with no names: the answer says that an expression was read,
        // not that something was found.
        EXPECT_TRUE(scanned) << c.counter;
    }
    // The realtime and chart groups read "seriesvalues".
    EXPECT_EQ((std::set<std::string>{"Qorval.MySQL.GlobalStatus.Opened_tables"}),
              Extract(m_realtimeGroup, m_realtimeCounter));

    // A name already in the table keeps its table.
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    ASSERT_TRUE(m_mgr->ExtractCounterVariables(variables, m_ids["Divide"], m_group, nullptr));
    // Every name maps to a table of its own, which stays the property of variables.
    auto* kept = static_cast<qxDictionary*>(variables.Find("Qorval.MySQL.GlobalStatus.Threads_connected"));
    ASSERT_NE(nullptr, kept);
    // A marker entry. The same pointer alone could come from a freed and reused address; the entry
    // still being there shows that the second pass neither replaced nor emptied the table.
    kept->Insert("7", new qxString("12"));
    ASSERT_TRUE(m_mgr->ExtractCounterVariables(variables, m_ids["Divide"], m_group, nullptr));
    EXPECT_EQ(kept, variables.Find("Qorval.MySQL.GlobalStatus.Threads_connected"));
    EXPECT_EQ(1, kept->Count());
}

TEST_F(CounterVariablesTest, ExtractionAnswersFalseWithoutAnExpression) {
    // A chart counter with a "value" but no "seriesvalues".
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Value", new qxString("QvValue(function () { return Qorval.MySQL.GlobalStatus.Questions; })"));
    table.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, m_mgr->SaveCounterToGroup(table, "Dashboard MySQL", "No series", 0, 1));
    CounterGroup* charts = m_mgr->GetGroup(23);
    ASSERT_NE(nullptr, charts);
    const int noSeries = charts->FindCounterIdByName("No series");
    // The chart must have been found, or the first case below would fail for want of a counter and
    // not of series.
    ASSERT_GT(noSeries, 0);

    struct Case {
        int group, counter;
        const char* log;  // an error line expected, or null
    } cases[] = {
        {23, noSeries, nullptr},
        {m_group, 8, "GetCounterProperties: No Counter with ID -- 8"},
        {99, 1, "EvaluateCounterJS: Group with ID 99 not found"},
    };
    for (const Case& c : cases) {
        // Starts as true, so that the false expected below has to come from the call.
        bool scanned = true;
        EXPECT_EQ(std::set<std::string>{}, Extract(c.group, c.counter, &scanned)) << c.group << "_" << c.counter;
        EXPECT_FALSE(scanned) << c.group << "_" << c.counter;
        // Null means that the log is not looked at for this case. Otherwise the line must be there
        // exactly once.
        if (c.log) {
            EXPECT_EQ(1, Count(c.log)) << Log();
        }
    }

    // The stop event set: nothing is scanned.
    qxEvent stop;
    stop.Signal();
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    // Without the event "Divide" yields two names, so the empty table is the event's doing.
    EXPECT_FALSE(m_mgr->ExtractCounterVariables(variables, m_ids["Divide"], m_group, &stop));
    EXPECT_EQ(0, variables.Count());
}

TEST_F(CounterVariablesTest, ListExtractionAddsTheAvailabilityUnlessSkipped) {
    std::unique_ptr<qxDictionary> list(CounterList({Key("Availability"), Key("Slow")}));
    // Scanning the "Availability" counter gives no name by itself, as the first test shows. The
    // difference between the two rounds therefore comes from the skip argument alone.
    for (int skip : {0, 1}) {
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        m_mgr->ExtractVariablesOfCounters(*list, variables, skip, nullptr);
        std::set<std::string> expected{"Qorval.MySQL.GlobalStatus.Slow_queries"};
        if (!skip) expected.insert("Qorval.MySQL.Custom.Available");
        EXPECT_EQ(expected, Names(variables)) << "skipAvailable " << skip;
    }
    qxEvent stop;
    stop.Signal();
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    // Skip is 0 here, and the table still stays empty: a stop holds back the availability name as
    // well.
    m_mgr->ExtractVariablesOfCounters(*list, variables, 0, &stop);
    EXPECT_EQ(0, variables.Count());
}

TEST_F(CounterVariablesTest, OnlyTheFirstRealtimeGroupInKeyOrderIsScanned) {
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    CounterMgr::SetGroupLookupHookForTest(CountLookup);
    m_mgr->ExtractRealtimeCounterVariables(variables);
    EXPECT_EQ((std::set<std::string>{"Qorval.MySQL.GlobalStatus.Opened_tables"}), Names(variables));
    // Taken only after the walk has ended. The hook locks the same mutex on the walking thread,
    // and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(s_lookupsLock);
    // Comparing the whole map also proves what did not happen: the shipped realtime group, 5, was
    // not looked up, and the first one only once.
    EXPECT_EQ((std::map<int, int>{{m_realtimeGroup, 1}}), s_lookups);
}

// The context's owner must be a std::string; here it is the errors member of Context.
void Collect(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    *static_cast<std::string*>(cx->GetOwner()) += std::string(message ? message : "") + "\n";
}

// A context without a server (every metric reads "(n/a)") that ran the script files.
struct Context {
    // Declared before cx, which is given its address, so it is made first and destroyed last.
    std::string errors;
    qxJSContext cx;
    ResolveParams params;
    std::unique_ptr<ResolveMgr> resolver;
    explicit Context(qxJSRuntime* runtime) : cx(runtime, Collect, &errors) {
        params.cx = &cx;
        // Made only once params.cx is set. As the last member it is also destroyed before the
        // context it works on.
        resolver = std::make_unique<ResolveMgr>(params);
    }
    // The "CID" of every element of a result array, joined by ",".
    std::string Ids(const char* array) {
        // Each entry has the form of a list key: GID 23 with CID 1 gives "23_1". An empty array
        // gives "", and an array that does not exist gives "<error>", so the two cannot be
        // confused.
        std::string script = std::string("var ids = []; for (var i = 0; i < ") + array + ".length; ++i) ids.push(" +
                             array + "[i].GID + '_' + " + array + "[i].CID); ids.join(',')";
        qxJSValue value;
        if (!cx.EvaluateScript(script.c_str(), -1, "ids.js", 1, &value)) return "<error>";
        return std::string(value.GetStringBytes(), static_cast<size_t>(value.GetStringLength()));
    }
};

TEST_F(CounterVariablesTest, CounterListsLookEachGroupUpOnceAndSkipDisabledGroups) {
    CounterMgr::SetGroupLookupHookForTest(CountLookup);
    {
        Context context(m_runtime.get());
        // The script files come first because they define the arrays that the counter statements
        // push to.
        ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(&context.cx, nullptr, nullptr)) << context.errors;
        // Key order: the test group's keys ("1001_...") before "3_1".
        std::unique_ptr<qxDictionary> list(CounterList({Key("Delta"), Key("Slow"), "3_1"}));
        EXPECT_EQ(1, m_mgr->EvaluateCounterList(&context.cx, *list, nullptr)) << context.errors;
        EXPECT_EQ(Key("Delta") + "," + Key("Slow") + ",3_1", context.Ids("_ALL_COUNTERS"));
        std::lock_guard<std::mutex> guard(s_lookupsLock);
        // Two counters of the test group, but one lookup: keys of the same group that follow each
        // other share it.
        EXPECT_EQ((std::map<int, int>{{3, 1}, {m_group, 1}}), s_lookups);
    }
    // A disabled group is passed over and the answer stays 1, as it does for an empty list. Group
    // 99 does not exist and turns the answer to 0, yet "23_1", which comes before it in key order,
    // has already been pushed by then.
    struct Case {
        std::vector<std::string> keys;
        int disabledGroup;  // 0: none
        int answer;
        const char* mysqlCharts;
        const char* systemCharts;
    } cases[] = {
        {{"23_1", "24_1"}, 0, 1, "23_1", "24_1"},
        {{"23_1", "24_1"}, 24, 1, "23_1", ""},
        {{}, 0, 1, "", ""},
        {{"23_1", "99_1"}, 0, 0, "23_1", ""},
    };
    for (const Case& c : cases) {
        if (c.disabledGroup) m_mgr->DisableGroup(c.disabledGroup);
        // A new context for each case, so the charts of the one before are not counted again.
        Context context(m_runtime.get());
        ASSERT_EQ(1, m_mgr->EvaluateScriptFiles(&context.cx, nullptr, nullptr)) << context.errors;
        std::unique_ptr<qxDictionary> list(CounterList(c.keys));
        EXPECT_EQ(c.answer, m_mgr->EvaluateCounterList(&context.cx, *list, nullptr)) << context.errors;
        EXPECT_EQ(c.mysqlCharts, context.Ids("_DASHBOARD_MYSQL_COUNTERS"));
        EXPECT_EQ(c.systemCharts, context.Ids("_DASHBOARD_SYSTEM_COUNTERS"));
        // Every way out leaves the manager's lock free.
        EXPECT_TRUE(WriterGetsTheLock(m_mgr));
        // The manager is shared by all cases, so the group is switched on again for the next one.
        if (c.disabledGroup) m_mgr->EnableGroup(c.disabledGroup);
    }

    Context stopped(m_runtime.get());
    qxEvent stop;
    stop.Signal();
    std::unique_ptr<qxDictionary> list(CounterList({"23_1"}));
    // A stop gives the same 0 as an unknown group.
    EXPECT_EQ(0, m_mgr->EvaluateCounterList(&stopped.cx, *list, &stop));
}

// The walks hold the manager's lock for reading once: the lookups inside never ask for it
// again, which would wait for ever behind a writer that waits for the lock.
CounterMgr* s_mgr = nullptr;
// Set on the writer's thread and polled on the walking one, hence atomic.
std::atomic<int> s_writerStarted{0};
// Doubles as the "already started" mark: while it is set, further lookups return at once.
std::unique_ptr<std::thread> s_writer;
// Runs on the walking thread, in the middle of the walk and with the reading lock held. It must
// not join the writer: the writer cannot finish before the walk lets go of the lock, and the walk
// would be waiting in here.
void StartWriterAtFirstLookup(int) {
    if (s_writer) return;
    s_writer = std::make_unique<std::thread>([] {
        s_writerStarted.store(1);
        s_mgr->SetScriptFileForTest("js/none.js", nullptr);
    });
    while (!s_writerStarted.load()) std::this_thread::yield();
    // The writer cannot be seen waiting inside the lock; give it the time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(CounterVariablesTest, ExtractionCompletesWhileAWriterWaitsForTheLock) {
    // Set before the hook is installed, because the hook's thread uses it.
    s_mgr = m_mgr;
    s_writerStarted.store(0);
    CounterMgr::SetGroupLookupHookForTest(StartWriterAtFirstLookup);
    // Several counters, so that more work follows the first lookup, when the writer is already
    // waiting.
    std::unique_ptr<qxDictionary> list(CounterList({Key("Divide"), Key("Delta"), Key("Slow")}));
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    auto done = std::async(std::launch::async, [&] { m_mgr->ExtractVariablesOfCounters(*list, variables, 1, nullptr); });
    // Far longer than the 200 ms the hook sleeps, so only a real standstill reaches the limit.
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the extraction waits behind the writer";
        fflush(stdout);
        // Leaving the test normally would hang, since the future's destructor waits for the stuck
        // thread. _exit runs no destructors and does not flush stdio either, which is why stdout
        // is flushed first.
        _exit(1);
    }
    // Removed before s_writer is reset: with the mark gone, another lookup would start a second
    // writer.
    CounterMgr::SetGroupLookupHookForTest(nullptr);
    // Returns because the finished walk has released the lock the writer was waiting for.
    s_writer->join();
    s_writer.reset();
    EXPECT_EQ((std::set<std::string>{"Qorval.MySQL.GlobalStatus.Threads_connected",
                                     "Qorval.MySQL.GlobalVariables.max_connections",
                                     "Qorval.MySQL.GlobalStatus.Com_select",
                                     "Qorval.MySQL.GlobalStatus.Uptime_since_flush_status",
                                     "Qorval.MySQL.GlobalStatus.Slow_queries"}),
              Names(variables));
}

TEST_F(CounterVariablesTest, DashboardChartGroupsAsJson) {
    qxString out("untouched");
    // Without a name the output is not touched, unlike the unknown name further down, which
    // replaces it with an empty array.
    EXPECT_FALSE(m_mgr->GetDashboardGroupsAsJson(1, nullptr, out));
    EXPECT_STREQ("untouched", out.GetText());

    ASSERT_TRUE(m_mgr->GetDashboardGroupsAsJson(1, "Overview", out));
    Json::Value charts;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string problems;
    ASSERT_TRUE(reader->parse(out.GetText(), out.GetText() + out.GetLength(), &charts, &problems)) << out.GetText();
    ASSERT_TRUE(charts.isArray());
    bool found = false;
    for (const Json::Value& chart : charts) {
        EXPECT_EQ(1, chart["Type"].asInt()) << out.GetText();
        // Group 23, counter 1 is the shipped "Connections" chart. Other charts may be on the board
        // too, so it is searched for and not expected at a fixed place.
        found |= chart["G"].asInt() == 23 && chart["C"].asString() == "1";
    }
    EXPECT_TRUE(found) << out.GetText();

    EXPECT_FALSE(m_mgr->GetDashboardGroupsAsJson(2, "No such board", out));
    // Still valid JSON, so a reader of the output can parse it without looking at the answer.
    EXPECT_STREQ("[]", out.GetText());
    EXPECT_EQ(1, Count("Dashboard not found"));
}

TEST_F(CounterVariablesTest, VariablePatternMatchesCompiledOnceOrGiven) {
    // PCRE keeps start and end pairs in the first two thirds and works in the rest, so 30 ints
    // hold 10 pairs.
    int offsets[30];
    // The answer 1 means a match with no captured groups. "x = " takes 4 characters and the name
    // 32, so the match runs from 4 to 36; the end is exclusive and leaves out the semicolon.
    EXPECT_EQ(1, CounterMgr::MatchVariablePattern("x = Qorval.MySQL.GlobalStatus.Uptime;", CounterMgr::kVariablePattern,
                                                  offsets, PCRE_CASELESS));
    EXPECT_EQ(4, offsets[0]);
    EXPECT_EQ(36, offsets[1]);
    // Only three parts, so no match; PCRE reports that as a negative number.
    EXPECT_GT(0, CounterMgr::MatchVariablePattern("Qorval.System.Cpu", CounterMgr::kVariablePattern, offsets,
                                                  PCRE_CASELESS));
    // Another pattern or other options are compiled for the call.
    EXPECT_GT(0, CounterMgr::MatchVariablePattern("qorval.a.b.c", CounterMgr::kVariablePattern, offsets, 0));
    // A pattern that cannot be compiled answers -1, the same number PCRE uses for no match.
    EXPECT_EQ(-1, CounterMgr::MatchVariablePattern("abc", "(unclosed", offsets, 0));
}

}  // namespace
