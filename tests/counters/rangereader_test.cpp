// The history range reader over really collected samples: a MariaDB of the test's own collected
// 40 times 2 s apart (stopped for three cycles, Questions, Com_select and max_connections
// changed on the way), read in value and difference mode, for chosen sample times,
// and evaluated sample by sample from the variable table; a profiler session file read for the
// realtime counters; hand-made stores whose statements fail; the general pool without runtimes.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/busymainheap.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/counters/counterkeys.h"
#include "web/objectbase.h"

namespace {

using collecttest::Exec;
using collecttest::Query;
using collecttest::Value;

// The collector takes its time from a plain function, which can hold no state, so the current test
// time lives here. A test stores the time before each collection.
std::atomic<int64_t> s_now{0};
int64_t TestClock() { return s_now.load(); }

struct Sample {
    int64_t id;
    int64_t time;
    int connected;
};

// Ordered by sample id, so a position in the vector is the number of the collection counted from
// 0: samples[5] is the sixth one. The tests index by position and look entries up by id.
std::vector<Sample> Samples(const std::string& path) {
    std::vector<Sample> out;
    for (const auto& row : Query(path, "SELECT timestamp_id, server_timestamp, server_is_connected FROM "
                                       "timestamp_master ORDER BY timestamp_id"))
        out.push_back({std::stoll(row[0]), std::stoll(row[1]), std::stoi(row[2])});
    return out;
}

// sample id -> value of one entry of the variable table.
std::map<int64_t, std::string> Entry(const qxDictionary& variables, const std::string& name) {
    // The keys become integers so that samples sort by number, not as text. A name missing from
    // the table and one with no samples both give an empty map; a test that must tell them apart
    // has to call Find itself.
    std::map<int64_t, std::string> out;
    auto* table = static_cast<qxDictionary*>(variables.Find(name.c_str()));
    if (!table) return out;
    for (qxDictionaryIterator it(*table); !it.IsEnd(); it.Next())
        out[std::stoll(it.GetKey()->GetText())] = static_cast<qxString*>(it.GetValue())->GetText();
    return out;
}

// The context's owner pointer must be a std::string, as every context here is created with one.
// Messages add up, one per line, so a failed script can be reported with all it said.
void Collect(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    *static_cast<std::string*>(cx->GetOwner()) += std::string(message ? message : "") + "\n";
}

// The result of a script in a context over the server's stores.
std::string RunScript(qxJSRuntime* runtime, const ConnectionDetails& server, const std::string& script,
                const std::function<void(ResolveParams&)>& configure) {
    // The error text is declared before the context that points to it, so it outlives it. The
    // resolver is built from the parameters once configure has finished them, and has to exist
    // while the script runs, since the script's metric names are answered through it. A failed
    // script returns its messages in "<error: ...>", which no expected value equals.
    std::string errors;
    qxJSContext cx(runtime, Collect, &errors);
    ResolveParams params(&cx, server, 0);
    configure(params);
    ResolveMgr resolver(params);
    qxJSValue value;
    if (!cx.EvaluateScript(script.c_str(), -1, "test.js", 1, &value)) return "<error: " + errors + ">";
    return std::string(value.GetStringBytes(), static_cast<size_t>(value.GetStringLength()));
}

// Gives each test a counter manager with the shipped definitions, a script runtime of its own and
// a fixed time zone, on top of the collector fixture's folders and servers. Tests that need the
// application's runtimes instead take the fixture's one away from ObjectBase first.
class RangeReaderTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        // A zone half an hour off the full hours and without daylight saving, so that results do
        // not depend on the machine's zone. The C library takes up the changed variable at tzset.
        m_tz.Set("TZ", "Asia/Kolkata");
        tzset();
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        m_mgr = CounterMgr::CreateInstance();
        // The shipped definitions come from the build folder, the user's from the test's own
        // configuration folder, so nothing is shared between tests.
        ASSERT_EQ(1, m_mgr->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                       (ConfigDir() + "/Counters.def").c_str()));
        // A heap of 64 MB. Registering it with ObjectBase lets a page evaluate scripts without a
        // running App.
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
    }
    // Runs after a failed ASSERT too, so it resets the collector's clock even if the test never
    // set one. ObjectBase must let go of the runtime before it is destroyed, and the zone is
    // restored before tzset reads it again.
    void TearDown() override {
        PopulateMySQL::SetClockForTest(nullptr);
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset();
        CounterMgr::DestroyInstance();
        m_tz.Restore();
        tzset();
        CollectorFixture::TearDown();
    }

    // Reads the table over the server's MySQL store with a context of these parameters.
    void Read(const ConnectionDetails& server, qxDictionary& variables,
              const std::function<void(ResolveParams&)>& configure, const qxDictionary* sampleTimes = nullptr) {
        // The mode is set before configure runs, so a caller may override it. The read is expected
        // to return 0 even over a damaged store, which is why the callers judge it by the filled
        // entries and the log.
        ResolveParams params;
        params.server = &server;
        params.mode = kResolvePerSample;
        configure(params);
        ResolveMgr resolver(params);
        EXPECT_EQ(0, resolver.GetMetricValuesForCounterInTimstampRange(&variables, 0, 0, nullptr, sampleTimes, 0));
    }

    // Sample times as a sample-time list.
    static std::unique_ptr<qxDictionary> TimeList(const std::vector<std::string>& keys) {
        // The reader is given the times as keys; the values are empty strings that the list owns
        // and deletes. Keys go in unchecked, so that a test can pass malformed ones.
        auto list = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
        for (const std::string& key : keys) list->Insert(key.c_str(), new qxString(""));
        return list;
    }

    qvtest::ScopedEnv m_tz;
    // The manager is a singleton: this pointer does not own it, DestroyInstance in TearDown ends
    // it.
    CounterMgr* m_mgr = nullptr;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

// Compares two ways of reading the same store. First a real server is collected, then every sample
// is evaluated on its own at its time, and those answers are the expected values for the range
// read, the difference read, the read at chosen times and the counter evaluated from the
// prefetched table.
TEST_F(RangeReaderTest, CollectedRangeReadsAsTheStoresAnswerSampleBySample) {
    qvtest::ThrowawayMariaDB mariadb;
    ASSERT_EQ("", mariadb.Start({}));
    ConnectionDetails server;
    AddServer("0001", "db1", [&](ConnectionDetails& r) {
        Direct(r, mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
        // Keeps the three cycles against the stopped server short, as each of them waits for a
        // connection that cannot come.
        r.mysql.SetConnectTimeout(2);
    }, server);
    // 40 collections 2 s apart from 14 s before a minute (1765000020 starts one): the range read
    // below (from the sixth) covers the end of that minute, the next one and the start of a third.
    const int64_t base = 1765000020 + 46;
    PopulateMySQL::SetClockForTest(TestClock);
    {
        // One step before the first sample, so that what is written while the tables are created
        // is not stamped later than the collections.
        s_now.store(base - 2);
        PopulateMySQL collector(server);
        ASSERT_EQ(1, collector.CreateConfigTables(&m_stop)) << LogText();
        ASSERT_TRUE(mariadb.Sql("CREATE DATABASE IF NOT EXISTS t; CREATE TABLE IF NOT EXISTS t.a (x INT)"));
        // The store keeps only changed values once the server's uptime advanced between two
        // cycles: each connected cycle waits for the next second of the server.
        // Polled over one connection of the test's own (a client program per poll cost more
        // than the rest of the test); a restart of the server makes it connect again.
        std::string uptime;
        // Starts out empty; the deleter closes whichever connection is held when the pointer is
        // reset or leaves the block.
        std::unique_ptr<MYSQL, void (*)(MYSQL*)> poll(nullptr, mysql_close);
        // Two attempts: if the query fails on the held connection, as after the restart, that
        // connection is dropped and the second attempt opens a new one. A server that cannot be
        // reached gives an empty text, which nextSecond takes as no answer yet.
        auto readUptime = [&]() -> std::string {
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!poll) {
                    poll.reset(mysql_init(nullptr));
                    if (!mysql_real_connect(poll.get(), "127.0.0.1", qvtest::ThrowawayMariaDB::kUser,
                                            qvtest::ThrowawayMariaDB::kPassword, nullptr, mariadb.Port(), nullptr, 0)) {
                        poll.reset();
                        return "";
                    }
                }
                if (mysql_query(poll.get(), "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                            "WHERE VARIABLE_NAME = 'UPTIME'") == 0) {
                    std::string value;
                    if (MYSQL_RES* result = mysql_store_result(poll.get())) {
                        if (MYSQL_ROW row = mysql_fetch_row(result)) value = row[0] ? row[0] : "";
                        mysql_free_result(result);
                    }
                    return value;
                }
                poll.reset();
            }
            return "";
        };
        // Compares for a different uptime, not a larger one, because the restarted server counts
        // from zero again. It gives up after 100 polls 50 ms apart, about 5 seconds, without
        // failing the test itself.
        auto nextSecond = [&] {
            for (int tries = 0; tries < 100; ++tries) {
                std::string now = readUptime();
                if (!now.empty() && now != uptime) {
                    uptime = now;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        };
        for (int i = 0; i < 40; ++i) {
            // The clock is set before the collection that is stamped with it. Cycle 0 is
            // 1765000066, cycle 5 (the sixth) 1765000076, cycle 7 falls on the full minute
            // 1765000080, and cycle 39 is 1765000144, four seconds into the minute that starts at
            // 1765000140.
            s_now.store(base + 2 * i);
            // Each change is made before the collection of its cycle, so the sample of that same
            // cycle is the first that can show it. These statements move Questions and Com_select.
            if (i == 8) {
                ASSERT_TRUE(mariadb.Sql("SELECT * FROM t.a; SELECT * FROM t.a; SELECT 1"));
            }
            if (i == 12) {
                ASSERT_TRUE(mariadb.Sql("SET GLOBAL max_connections = 77"));
            }
            // Cycles 20, 21 and 22 find no server and must still leave a sample each, marked as
            // not connected.
            if (i == 20) mariadb.Stop();
            if (i == 23) {
                // A value set with SET GLOBAL does not outlive the server process, so the 77 is
                // gone from here until cycle 30 sets 88.
                ASSERT_EQ("", mariadb.Restart());
            }
            if (i == 30) {
                ASSERT_TRUE(mariadb.Sql("SET GLOBAL max_connections = 88; SELECT * FROM t.a"));
            }
            // Skipped while the server is down: no uptime could be read, and each cycle would use
            // up all the polls. After the restart in cycle 23 the wait also covers the server
            // becoming reachable.
            if (i < 20 || i >= 23) nextSecond();
            EXPECT_EQ(i >= 20 && i < 23 ? 0 : 1, collector.Populate()) << "cycle " << i << LogText();
        }
    }
    const std::string path = MysqlData();
    const std::vector<Sample> samples = Samples(path);
    ASSERT_EQ(40u, samples.size());
    ASSERT_EQ(3, std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return !s.connected; }));

    // The names of every shipped counter, Com_select and one the store does not know.
    qxDictionary names(0, qxDictionary::DeleteEntry);
    // Names are collected from the shipped counters, so a counter added to the definitions is
    // tested without a change here. The two names added below cover a metric the workload moves on
    // purpose and one that must stay without values.
    m_mgr->ExtractVariablesOfCounters(*AllCounterKeys(*m_mgr), names, 0, nullptr);
    std::vector<std::string> scriptNames;  // as the scripts write them
    for (qxDictionaryIterator it(names); !it.IsEnd(); it.Next()) scriptNames.push_back(it.GetKey()->GetText());
    scriptNames.push_back("Qorval.MySQL.GlobalStatus.Com_select");
    scriptNames.push_back("Qorval.MySQL.GlobalStatus.No_such_metric");
    // The check further down that this plural name is replaced by the stored one would pass for no
    // reason if the name were not in the list.
    ASSERT_NE(std::find(scriptNames.begin(), scriptNames.end(), "Qorval.MySQL.GlobalVariables.max_connections"),
              scriptNames.end());
    // Gives every name an empty inner table, which the reader fills with one value per sample. A
    // name already there is left alone, since the list may hold Com_select twice. The outer table
    // deletes the inner ones.
    auto fresh = [&](qxDictionary& variables) {
        for (const std::string& name : scriptNames)
            if (!variables.Find(name.c_str()))
                variables.Insert(name.c_str(), new qxDictionary(0, qxDictionary::DeleteEntry));
    };
    // The stored names of the MySQL metrics the store knows.
    std::vector<std::string> stored;
    // Iterates over copies, because the conversion rewrites the name in place:
    // "Qorval.MySQL.GlobalVariables.max_connections" becomes
    // "Qorval.MySQL.GlobalVariable.max_connections". A name stays in the list if metric_master has
    // it, so the later loops expect a value for each connected sample.
    for (std::string name : scriptNames) {
        ResolveMgr::ToStoredMetricName(name);
        // The error-log and InnoDB status categories read only with their features switched on.
        if (name.rfind("Qorval.MySQL.", 0) == 0 && name.rfind("Qorval.MySQL.Custom.", 0) != 0 &&
            name.rfind("Qorval.MySQL.ErrorLog.", 0) != 0 && name.rfind("Qorval.MySQL.InnodbStatus.", 0) != 0 &&
            !Value(path, "SELECT metric_id FROM metric_master WHERE metric_desc = '" + name + "'").empty())
            stored.push_back(name);
    }
    // Guards the loops below, which would pass without comparing anything if the list were empty.
    ASSERT_GE(stored.size(), 5u);

    // The range starts at the sixth sample, which stored no max_connections.
    const size_t first = 5;
    const std::string maxConnections = "Qorval.MySQL.GlobalVariable.max_connections";
    // A precondition of the test, not a result: as unchanged values are not stored again, the
    // range must begin at a sample whose value can be found only before the range. If the sixth
    // sample had a row, the carried value would go untested.
    ASSERT_EQ(0u, collecttest::RowsOf(path, samples[first].id).count(maxConnections))
        << Value(path, "SELECT group_concat(timestamp_id) FROM snapshot_master WHERE metric_id = (SELECT metric_id "
                       "FROM metric_master WHERE metric_desc = '" + maxConnections + "')");
    const std::string rangeStart = std::to_string(samples[first].time);
    const std::string rangeEnd = std::to_string(samples.back().time);
    // Both ends belong to the range, so it spans samples 5 to 39 by position, 35 in all.
    auto range = [&](ResolveParams& p) {
        p.rangeStart.SetAs(rangeStart.c_str());
        p.rangeEnd.SetAs(rangeEnd.c_str());
    };
    // What a mode-5 evaluation of one sample reads straight from mysql.data, metric by metric.
    std::map<int64_t, std::map<std::string, std::string>> direct;
    // One script per sample asks for all metrics at once and joins the answers with line breaks,
    // so there are 35 evaluations and not 35 for each metric.
    for (size_t s = first; s < samples.size(); ++s) {
        std::string script = "var v = [];";
        for (const std::string& name : stored) {
            // The script names variables as "GlobalVariables".
            std::string written = name;
            // The part before the last dot, "Qorval.MySQL.GlobalVariable", has 27 characters, so
            // the "s" goes in right before that dot and gives the name the scripts use.
            if (written.rfind("Qorval.MySQL.GlobalVariable.", 0) == 0) written.insert(27, "s");
            script += "v.push(String(" + written + "));";
        }
        script += "v.join('\\n')";
        std::string result = RunScript(m_runtime.get(), server, script, [&](ResolveParams& p) {
            p.mode = kResolveAtTime;
            p.atTime = samples[s].time;
            p.sampleId = static_cast<int>(samples[s].id);
        });
        std::stringstream lines(result);
        // Takes the lines back in the order they were pushed, so both loops must walk the same
        // list. A value with a line break in it would shift the ones after it.
        for (const std::string& name : stored) std::getline(lines, direct[samples[s].id][name]);
    }

    {
        SCOPED_TRACE("values over the range");
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        fresh(variables);
        Read(server, variables, range);
        // The script names take the stored names.
        EXPECT_EQ(nullptr, variables.Find("Qorval.MySQL.GlobalVariables.max_connections"));
        // Every metric must have all 35 samples although the store holds rows for changed values
        // only: gaps are filled with the last value, and the three samples without a server read
        // "(n/a)" and not a carried value.
        for (const std::string& name : stored) {
            std::map<int64_t, std::string> entry = Entry(variables, name);
            EXPECT_EQ(samples.size() - first, entry.size()) << name;
            for (size_t s = first; s < samples.size(); ++s) {
                const std::string expected = samples[s].connected ? direct[samples[s].id][name] : "(n/a)";
                EXPECT_EQ(expected, entry[samples[s].id]) << name << " at sample " << samples[s].id;
            }
        }
        // Availability is known for every sample, so it reads "1" or "0" and never "(n/a)".
        std::map<int64_t, std::string> available = Entry(variables, "Qorval.MySQL.Custom.Available");
        EXPECT_EQ(samples.size() - first, available.size());
        for (size_t s = first; s < samples.size(); ++s)
            EXPECT_EQ(std::to_string(samples[s].connected), available[samples[s].id]);
        EXPECT_TRUE(Entry(variables, "Qorval.MySQL.GlobalStatus.No_such_metric").empty());
        // The first sample has no row of max_connections: it carries the value stored before.
        EXPECT_EQ(collecttest::ValueAt(path, maxConnections, samples[first].id),
                  Entry(variables, maxConnections)[samples[first].id]);
        // Shows that the range really crosses both settings and the outage. Without it the
        // comparisons above could be passing on a value that never changed.
        std::set<std::string> seen;
        for (const auto& value : Entry(variables, maxConnections)) seen.insert(value.second);
        EXPECT_TRUE(seen.count("77") && seen.count("88") && seen.count("(n/a)")) << seen.size();
    }
    // The rows each sample stored, read once: metric name -> {value, difference}.
    std::map<int64_t, std::map<std::string, std::pair<std::string, std::string>>> rowsOf;
    for (const Sample& sample : samples) rowsOf[sample.id] = collecttest::RowsOf(path, sample.id);
    // What a difference read should show for a connected sample: the stored difference, or "0" if
    // the metric has no row there or its row has no difference. Unlike a value, a difference is
    // not carried forward, since no row means no change.
    auto storedDiff = [&](const std::string& name, int64_t id) {
        const auto& rows = rowsOf[id];
        auto row = rows.find(name);
        return row == rows.end() || row->second.second.empty() ? std::string("0") : row->second.second;
    };
    {
        SCOPED_TRACE("differences over the range");
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        fresh(variables);
        Read(server, variables, [&](ResolveParams& p) {
            range(p);
            p.diffFlag = 1;
        });
        int zeros = 0, settings = 0;
        for (const std::string& name : stored) {
            std::map<int64_t, std::string> entry = Entry(variables, name);
            EXPECT_EQ(samples.size() - first, entry.size()) << name;
            // A setting has no difference: it reads its value at each sample, as without the flag.
            const bool setting = name.rfind("Qorval.MySQL.GlobalVariable.", 0) == 0;
            settings += setting;
            for (size_t s = first; s < samples.size(); ++s) {
                const std::string expected = !samples[s].connected ? "(n/a)"
                                             : setting            ? direct[samples[s].id][name]
                                                                  : storedDiff(name, samples[s].id);
                EXPECT_EQ(expected, entry[samples[s].id]) << name << " at sample " << samples[s].id;
                // Counts the cases in which "0" stands for a row that is not there. The check
                // after the loops needs at least one, or that rule would not have been tested;
                // settings are left out because they read as values.
                zeros += !setting && rowsOf[samples[s].id].count(name) == 0 && samples[s].connected;
            }
        }
        EXPECT_GT(zeros, 0);  // samples without a stored difference read "0"
        EXPECT_GT(settings, 0);
    }
    {
        SCOPED_TRACE("five chosen sample times");
        // Positions, not ids: 11 is the last sample before max_connections becomes 77, 30 the
        // first with 88, 39 the end of the range.
        const std::vector<size_t> chosen = {6, 11, 21, 30, 39};  // 21: not connected
        std::vector<std::string> times;
        for (size_t s : chosen) times.push_back(std::to_string(samples[s].time));
        std::unique_ptr<qxDictionary> list = TimeList(times);
        for (int diff : {0, 1}) {
            qxDictionary variables(0, qxDictionary::DeleteEntry);
            fresh(variables);
            // The range is passed along with the list, and the result must hold the five listed
            // samples and none of the others in the range.
            Read(server, variables, [&](ResolveParams& p) {
                range(p);
                p.diffFlag = diff;
            }, list.get());
            for (const std::string& name : stored) {
                std::map<int64_t, std::string> entry = Entry(variables, name);
                EXPECT_EQ(chosen.size(), entry.size()) << name;
                for (size_t s : chosen) {
                    const Sample& sample = samples[s];
                    const bool setting = name.rfind("Qorval.MySQL.GlobalVariable.", 0) == 0;
                    // The outage comes first, as a sample without connection has neither value nor
                    // difference. After that the flag matters for metrics other than settings.
                    std::string expected = !sample.connected  ? "(n/a)"
                                           : diff && !setting ? storedDiff(name, sample.id)
                                                              : direct[sample.id][name];
                    EXPECT_EQ(expected, entry[sample.id]) << name << " diff " << diff << " sample " << sample.id;
                }
            }
            EXPECT_EQ(chosen.size(), Entry(variables, "Qorval.MySQL.Custom.Available").size());
        }
        // A key that is not a decimal integer refuses the list: nothing is read.
        for (const char* bad : {"1765000030); DROP TABLE x; --", "12a", "", "-"}) {
            std::vector<std::string> keys = times;
            // The bad key joins five good ones, so empty entries prove that one such key refuses
            // the whole list and is not merely skipped. The four cases are digits followed by
            // other text, digits followed by a letter, no characters, and a sign without digits.
            keys.push_back(bad);
            std::unique_ptr<qxDictionary> refused = TimeList(keys);
            qxDictionary variables(0, qxDictionary::DeleteEntry);
            fresh(variables);
            Read(server, variables, range, refused.get());
            for (qxDictionaryIterator it(variables); !it.IsEnd(); it.Next())
                EXPECT_EQ(0, static_cast<qxDictionary*>(it.GetValue())->Count()) << it.GetKey()->GetText();
        }
        EXPECT_TRUE(LogHas("GetMetricValuesForCounterInTimstampRange: The sample time '12a' is not a decimal integer"))
            << LogText();
    }
    {
        SCOPED_TRACE("per-sample evaluations from the table");
        CounterGroup* group = m_mgr->GetGroupByName("Connections");
        ASSERT_NE(nullptr, group);
        const int usage = group->FindCounterIdByName("Connection usage");
        // Guards against a renamed counter: without a valid id the evaluations below would have
        // nothing to compare.
        ASSERT_GT(usage, 0);
        ObjectBase page(nullptr, 0);
        // The way a page works with a range: one call reads the variables of the counter over all
        // samples into a table, then the counter is evaluated sample by sample from that table.
        // The request names no table, so the call has to supply one.
        CounterEvalRequest prefetch;
        prefetch.server = &server;
        prefetch.groupId = group->GetId();
        prefetch.counterId = usage;
        prefetch.mode = kResolvePerSample;
        // The request stores the addresses of these strings, so they have to live as long as the
        // requests that use them.
        const qxString startText(rangeStart.c_str()), endText(rangeEnd.c_str());
        prefetch.rangeStart = &startText;
        prefetch.rangeEnd = &endText;
        prefetch.variableMode = 0;
        ASSERT_EQ(1, page.EvaluateCountersInRange(0, prefetch, 0, nullptr, nullptr, 1));
        ASSERT_NE(nullptr, prefetch.variables);
        EXPECT_EQ(samples.size() - first,
                  Entry(*prefetch.variables, "Qorval.MySQL.GlobalVariable.max_connections").size());
        int usable = 0;
        for (size_t s = first; s < samples.size(); ++s) {
            // Despite its name this is the sample's id, not its place in the range. Both requests
            // point to it.
            int position = static_cast<int>(samples[s].id);
            qxString fromTable, fromStores;
            CounterEvalRequest sample;
            sample.server = &server;
            sample.groupId = prefetch.groupId;
            sample.counterId = usage;
            sample.mode = kResolvePerSample;
            sample.samplePosition = &position;
            sample.variables = prefetch.variables;
            sample.output = &fromTable;
            ASSERT_EQ(1, page.EvaluateCountersForSamples(sample)) << page.m_body.GetText();
            // The same counter at the same sample, but without a table and at the sample's time,
            // so its variables are read from the stores. Both ways must give the same text,
            // including at the samples of the outage.
            CounterEvalRequest straight;
            straight.server = &server;
            straight.groupId = prefetch.groupId;
            straight.counterId = usage;
            straight.mode = kResolveAtTime;
            straight.atTime = samples[s].time;
            straight.samplePosition = &position;
            straight.output = &fromStores;
            ASSERT_EQ(1, page.EvaluateCountersForSamples(straight)) << page.m_body.GetText();
            EXPECT_STREQ(fromStores.GetText(), fromTable.GetText()) << "sample " << position;
            // Of the 35 samples 32 had a connection. Asking for more than 20 usable results keeps
            // the comparison from passing on "(n/a)" alone.
            usable += strstr(fromTable.GetText(), "(n/a)") == nullptr;
        }
        EXPECT_GT(usable, 20);
        // The stop event set before the read.
        qxEvent stop;
        stop.Signal();
        CounterEvalRequest stopped;
        stopped.server = &server;
        stopped.groupId = prefetch.groupId;
        stopped.counterId = usage;
        stopped.rangeStart = &startText;
        stopped.rangeEnd = &endText;
        // With the event already set the call returns 0 and leaves a table that exists but has no
        // names in it, so a caller can look into it without a check for null.
        EXPECT_EQ(0, page.EvaluateCountersInRange(0, stopped, 0, &stop, nullptr, 1));
        ASSERT_NE(nullptr, stopped.variables);
        EXPECT_EQ(0, stopped.variables->Count());
    }
}

// The profiler writes its samples into a session file of its own. This test fills such a file from
// a live server through the collector, reads it back through the given database handle, and
// evaluates the realtime counters from the resulting table.
TEST_F(RangeReaderTest, ProfilerSessionFeedsTheRealtimeCounters) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddServer("0003", "rt", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    }, server);
    // A session file with the profiler's tables, five samples 1 s apart.
    const std::string session = m_root + "/rt_1.data";
    qxSQLiteDB database;
    ASSERT_EQ(1, OpenSQLiteDB(session.c_str(), database, g_MainLog, 0, nullptr, "rt"));
    {
        // The handle is confined to this block, so it is closed again before the collector works
        // on the same database.
        qxSQLite handle(database, "rt");
        ASSERT_EQ(1, ConfigMgr::CreateSnapshotTables(handle, 0));
    }
    ASSERT_TRUE(Exec(session, "CREATE TABLE IF NOT EXISTS [chart_data] ('timestamp' TEXT, 'counterid' TEXT, "
                              "'value' TEXT, PRIMARY KEY ('timestamp', 'counterid'))"));
    const int64_t base = 1765000100;
    PopulateMySQL::SetClockForTest(TestClock);
    {
        PopulateMySQL collector(server);
        // Directs the collector to the session file, in place of the store in the server's folder.
        collector.AttachDatabase(database, 1);
        qxMysql mysql(nullptr, "rt", 0);
        ASSERT_EQ(1, mysql.Connect(server.mysql));
        // Six rounds give five samples, stamped base + 1 to base + 5: differences need an earlier
        // status to compare with, and the first round supplies it.
        for (int i = 0; i < 6; ++i) {  // the first only fills the last values
            s_now.store(base + i);
            ASSERT_TRUE(mysql.Query("SHOW GLOBAL STATUS"));
            MYSQL_RES* status = mysql.StoreResult();
            ASSERT_NE(nullptr, status);
            ASSERT_EQ(1, collector.CollectStatusWithConnection(status, 0));
            // The collector only reads the result it is handed. It is released here, before the
            // next round queries on the same connection.
            mysql.FreeResult();
        }
    }
    const std::vector<Sample> samples = Samples(session);
    ASSERT_EQ(5u, samples.size());

    // Both runs read the same five samples; the flag decides whether the oldest of them, which has
    // nothing before it in the file, is part of the result.
    for (int includeFirst : {0, 1}) {
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        m_mgr->ExtractRealtimeCounterVariables(variables);
        ASSERT_GT(variables.Count(), 0);
        // Put in beside the counters' own variables, because its entry shows which samples were
        // read, whatever metrics they stored.
        variables.Insert("Qorval.MySQL.Custom.Available", new qxDictionary(0, qxDictionary::DeleteEntry));
        {
            ResolveParams params;
            params.server = &server;
            params.mode = kResolveDelta;
            // The samples come from the database handed over here and not from the server's own
            // stores. The time lies before the first sample, so it leaves none of them out.
            params.source = kResolveSourceGiven;
            params.givenDb = &database;
            params.atTime = base - 1;
            ResolveMgr resolver(params);
            EXPECT_EQ(0, resolver.GetMetricValuesForCounterInTimstampRange(&variables, 0, 5, nullptr, nullptr,
                                                                           includeFirst));
        }
        const size_t read = includeFirst ? 5 : 4;  // the first sample only with the flag
        std::map<int64_t, std::string> available = Entry(variables, "Qorval.MySQL.Custom.Available");
        ASSERT_EQ(read, available.size()) << includeFirst;
        for (const auto& one : available) EXPECT_EQ("1", one.second);
        std::map<int64_t, std::string> uptime = Entry(variables, "Qorval.MySQL.GlobalStatus.Uptime");
        EXPECT_EQ(read, uptime.size());
        // The first sample has no difference to show.
        if (includeFirst) {
            // Uptime of a running server is not 0, so this shows that the read returns differences
            // and that a sample with no predecessor gets "0" and not an empty text.
            EXPECT_EQ("0", uptime[samples.front().id]);
        }

        // The realtime counters of the newest sample, from the table.
        std::string errors;
        qxJSContext cx(m_runtime.get(), Collect, &errors);
        // Set up for the newest sample with the table filled above. The resolver must be built on
        // this context before the counters are evaluated, because their scripts get their
        // variables through it.
        ResolveParams params(&cx, server, kResolveDelta);
        params.source = kResolveSourceGiven;
        params.givenDb = &database;
        params.variables = &variables;
        params.sampleId = static_cast<int>(samples.back().id);
        ResolveMgr resolver(params);
        ASSERT_EQ(1, m_mgr->EvaluateRealtimeCounters(&cx)) << errors;
        qxJSValue value;
        // Lists each counter as its CID and whether its series is an array. Sorting makes the
        // answer independent of the order in which the counters were evaluated.
        ASSERT_TRUE(cx.EvaluateScript("var r = []; for (var i = 0; i < _REALTIME_COUNTERS.length; ++i) "
                                      "r.push(_REALTIME_COUNTERS[i].CID + ':' + "
                                      "(_REALTIME_COUNTERS[i].SeriesValues instanceof Array)); r.sort().join(',')",
                                      -1, "check.js", 1, &value))
            << errors;
        EXPECT_EQ("1:true,2:true,3:true,5:true",
                  std::string(value.GetStringBytes(), static_cast<size_t>(value.GetStringLength())));
    }
}

// Hand-made stores: statements that cannot be prepared or fail at a row, cloud metrics at a
// sample without connection.
TEST_F(RangeReaderTest, FailuresAreLoggedAndTheEntriesReadSoFarStay) {
    // Each case damages a fresh copy of the same small store and checks three things: the expected
    // messages are logged, the read still returns, and the entries hold what was read before the
    // failure.
    ConnectionDetails server;
    AddServer("0002", "plain", nullptr, server);
    const std::string path = MysqlData("0002");
    // The snapshot rows are sample id, metric id, value and difference. Questions has a row at all
    // five samples, Uptime at the first two only.
    const std::string samples =
        "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES "
        "(1, 1000, 1), (2, 1010, 1), (3, 1020, 1), (4, 1030, 1), (5, 1040, 1);"
        "INSERT INTO metric_master (metric_id, metric_desc) VALUES (1, 'Qorval.MySQL.GlobalStatus.Questions'), "
        "(2, 'Qorval.MySQL.GlobalStatus.Uptime');"
        "INSERT INTO snapshot_master VALUES (1, 1, '10', '0'), (2, 1, '15', '5'), (3, 1, '20', '5'), (4, 1, '30', '10'),"
        "(5, 1, '40', '10'), (1, 2, '100', '0'), (2, 2, '110', '10');";
    ASSERT_TRUE(Exec(path, samples));
    // Kept untouched and copied back at the start of each case, so the damage of one case does not
    // carry over to the next.
    const std::string originalStore = path + ".orig";
    std::filesystem::copy_file(path, originalStore);
    // The counts are the samples expected in each entry. Without snapshot_master, availability
    // still fills all five, as it needs only timestamp_master; without timestamp_master nothing
    // can be read. In the last case the statements prepare well and fail while stepping: samples 1
    // and 2 are available, then the third raises the error.
    struct Case {
        const char* name;
        const char* damage;
        int diff;
        std::vector<std::string> logs;
        size_t available, questions, uptime;  // entries left filled
    } cases[] = {
        {"no snapshot table", "DROP TABLE snapshot_master", 0,
         {"GetMetricValuesForCounterInTimstampRange: Failed to prepare"}, 5, 0, 0},
        {"no timestamp table", "ALTER TABLE timestamp_master RENAME TO ts_real", 0,
         {"GetMySQLAvailabilityForTimestampList: Failed to prepare",
          "GetMetricValuesForCounterInTimstampRange: Failed to prepare"},
         0, 0, 0},
        // The third sample cannot be read: abs() of the smallest integer overflows.
        {"a row that fails",
         "ALTER TABLE timestamp_master RENAME TO ts_real; CREATE VIEW timestamp_master AS SELECT timestamp_id, "
         "server_timestamp, server_start_time, server_uptime, server_uptime_diff, CASE WHEN timestamp_id = 3 THEN "
         "abs(-9223372036854775807 - 1) ELSE server_is_connected END AS server_is_connected FROM ts_real",
         1,
         {"GetMySQLAvailabilityForTimestampList: Failed to Step",
          "GetMetricValuesForCounterInTimstampRange: Failed to Step"},
         2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(originalStore, path, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(Exec(path, c.damage));
        // Empties the log, so a message found below was written by this case and not by the one
        // before.
        std::ofstream(ConfigDir() + "/Qorval.log", std::ios::trunc).close();
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        for (const char* name : {"Qorval.MySQL.Custom.Available", "Qorval.MySQL.GlobalStatus.Questions",
                                 "Qorval.MySQL.GlobalStatus.Uptime"})
            variables.Insert(name, new qxDictionary(0, qxDictionary::DeleteEntry));
        // Both bounds are times of existing samples, the first and the last, so an undamaged store
        // would give five.
        Read(server, variables, [&](ResolveParams& p) {
            p.rangeStart.SetAs("1000");
            p.rangeEnd.SetAs("1040");
            p.diffFlag = c.diff;
        });
        for (const std::string& log : c.logs) EXPECT_TRUE(LogHas(log)) << log << "\n" << LogText();
        EXPECT_EQ(c.available, Entry(variables, "Qorval.MySQL.Custom.Available").size());
        EXPECT_EQ(c.questions, Entry(variables, "Qorval.MySQL.GlobalStatus.Questions").size());
        EXPECT_EQ(c.uptime, Entry(variables, "Qorval.MySQL.GlobalStatus.Uptime").size());
    }
}

// Cloud metrics do not come over the connection to the server, so a failed connection must not
// hide them, while the metrics read from the machine itself show "(n/a)" at such a sample.
TEST_F(RangeReaderTest, CloudMetricsReadAtSamplesWithoutConnection) {
    ConnectionDetails server;
    AddServer("0004", "cloud", nullptr, server);
    const std::string path = ServerDir("0004") + "/system.data";
    ASSERT_TRUE(Exec(path,
                     "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES "
                     "(1, 1000, 1), (2, 1010, 0), (3, 1020, 1);"
                     "INSERT INTO metric_master (metric_id, metric_desc) VALUES (1, 'Qorval.System.Aws.CPUUtilization'), "
                     "(2, 'Qorval.System.Mem.sys_mem_total');"
                     "INSERT INTO snapshot_master VALUES (1, 1, '12', '0'), (2, 1, '14', '2'), (1, 2, '900', '0');"));
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    for (const char* name : {"Qorval.System.Aws.CPUUtilization", "Qorval.System.Mem.sys_mem_total",
                             "Qorval.System.Custom.Available"})
        variables.Insert(name, new qxDictionary(0, qxDictionary::DeleteEntry));
    {
        ResolveParams params;
        params.server = &server;
        params.mode = kResolvePerSample;
        // Starts after sample 1 at 1000, so that sample is outside the range and can serve only as
        // the source of carried values.
        params.rangeStart.SetAs("1005");
        params.rangeEnd.SetAs("1020");
        ResolveMgr resolver(params);
        // The second argument selects the system store; the reads of the MySQL store pass 0 there.
        EXPECT_EQ(0, resolver.GetMetricValuesForCounterInTimstampRange(&variables, 1, 0, nullptr, nullptr, 0));
    }
    // Sample 2 has no connection but shows its stored 14, and sample 3, which has no row, carries
    // that 14 on.
    EXPECT_EQ((std::map<int64_t, std::string>{{2, "14"}, {3, "14"}}),
              Entry(variables, "Qorval.System.Aws.CPUUtilization"));
    // At sample 2 the missing connection wins over the carried value. At sample 3 the 900 stored
    // at sample 1, before the range, is used again.
    EXPECT_EQ((std::map<int64_t, std::string>{{2, "(n/a)"}, {3, "900"}}),
              Entry(variables, "Qorval.System.Mem.sys_mem_total"));
    EXPECT_EQ((std::map<int64_t, std::string>{{2, "0"}, {3, "1"}}), Entry(variables, "Qorval.System.Custom.Available"));
}

// With JSRuntime_count 1 or 2 the general pool has no runtime: the main runtime serves.
TEST_F(RangeReaderTest, RangeEvaluationWithoutAGeneralPoolRunsOnTheMainRuntime) {
    ConnectionDetails server;
    AddServer("0005", "pool", nullptr, server);
    ASSERT_TRUE(Exec(MysqlData("0005"),
                     "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES "
                     "(1, 1000, 1), (2, 1010, 1);"
                     "INSERT INTO metric_master (metric_id, metric_desc) VALUES (1, 'Qorval.MySQL.GlobalStatus.Questions');"
                     "INSERT INTO snapshot_master VALUES (1, 1, '10', '0'), (2, 1, '15', '5');"));
    // With the fixture's runtime registered, the page would use that one and the App's pools would
    // not be asked.
    ObjectBase::SetScriptRuntimeForTest(nullptr);
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        // Has to be set before Init, which creates the runtimes, and goes back to 0 right after
        // it, so an App created later gets its usual number.
        App::SetJSRuntimeCountForTest(count);
        App app;
        ASSERT_EQ(1, app.Init());
        App::SetJSRuntimeCountForTest(0);
        ASSERT_EQ(0, app.GetJSRuntimesPerPool());
        // The fallback under test: a pool without runtimes hands out the main runtime and not a
        // null pointer.
        ASSERT_EQ(app.GetMainJSRuntime(), app.GetNextJSRuntime());
        // The global is a pointer to a pointer, so it needs a named variable to point at. App and
        // variable both end with this pass of the loop, so the old value must be back before then.
        // The checks in between are EXPECTs for that reason: an ASSERT would return and leave the
        // global pointing at dead objects.
        App* current = &app;
        App** saved = g_AppRef;
        g_AppRef = &current;
        ObjectBase page(nullptr, 0);
        CounterEvalRequest request;
        request.server = &server;
        request.mode = kResolvePerSample;
        const qxString start("1000"), end("1010");
        request.rangeStart = &start;
        request.rangeEnd = &end;
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        variables.Insert("Qorval.MySQL.GlobalStatus.Questions", new qxDictionary(0, qxDictionary::DeleteEntry));
        // The table is supplied by the test, so the result is read from it directly and it must
        // outlive the call.
        request.variables = &variables;
        request.variableMode = 3;  // nothing collected: the table as given
        EXPECT_EQ(1, page.EvaluateCountersInRange(0, request, 0, nullptr, nullptr, 0));
        EXPECT_EQ((std::map<int64_t, std::string>{{1, "10"}, {2, "15"}}),
                  Entry(variables, "Qorval.MySQL.GlobalStatus.Questions"));
        g_AppRef = saved;
    }
}

// A heap runs one script at a time: while another user's script that keeps allocating holds
// the main heap until its deadline, a range evaluation that asks for the main heap answers from
// an idle heap of the page pool, and the runaway script ends within its deadline and a second.
TEST_F(RangeReaderTest, RangeEvaluationBesideARunawayScriptAnswersWhileItRuns) {
    ConnectionDetails server;
    AddServer("0006", "beside", nullptr, server);
    ASSERT_TRUE(Exec(MysqlData("0006"),
                     "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES "
                     "(1, 1000, 1), (2, 1010, 1);"
                     "INSERT INTO metric_master (metric_id, metric_desc) VALUES (1, 'Qorval.MySQL.GlobalStatus.Questions');"
                     "INSERT INTO snapshot_master VALUES (1, 1, '10', '0'), (2, 1, '15', '5');"));
    // The fixture's private heap would never be busy. Without it the page has to choose among the
    // application's heaps, which is what this test is about.
    ObjectBase::SetScriptRuntimeForTest(nullptr);
    const uint32_t timeoutMs = 3000;
    std::string runawayErrors;
    qvtest::BusyMainHeap busy;
    // Every pass keeps another text of about 200,000 characters, so the script goes on allocating
    // and never ends by itself; the deadline of 3 seconds has to stop it. Start must succeed
    // before the evaluation begins, or there would be no busy heap to avoid.
    ASSERT_TRUE(busy.Start(timeoutMs, "var a = []; while (true) { a.push(new Array(100000).join('xx')); }", Collect,
                           &runawayErrors));

    ObjectBase page(nullptr, 0);
    CounterEvalRequest request;
    request.server = &server;
    request.mode = kResolvePerSample;
    const qxString start("1000"), end("1010");
    request.rangeStart = &start;
    request.rangeEnd = &end;
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    variables.Insert("Qorval.MySQL.GlobalStatus.Questions", new qxDictionary(0, qxDictionary::DeleteEntry));
    request.variables = &variables;
    request.variableMode = 3;
    // The final 1 asks for the main heap, which the runaway script holds at this moment.
    EXPECT_EQ(1, page.EvaluateCountersInRange(0, request, 0, nullptr, nullptr, 1));
    // Checked straight after the evaluation and before Wait. If the script had already ended, the
    // evaluation could have been queued behind it and the correct values below would prove
    // nothing.
    EXPECT_FALSE(busy.Done()) << "the evaluation waited for the runaway script";
    EXPECT_EQ((std::map<int64_t, std::string>{{1, "10"}, {2, "15"}}),
              Entry(variables, "Qorval.MySQL.GlobalStatus.Questions"));

    // Allows 13 seconds in all, far more than the deadline, so that a slow machine does not fail
    // the test while a script that ignores its deadline still does.
    EXPECT_LT(busy.Wait(), std::chrono::milliseconds(timeoutMs + 10000));  // minutes before
    // The script's error callback writes this text while it runs, so it is read only after Wait
    // has returned. The message shows that the deadline ended the script and not, for example, a
    // lack of memory.
    EXPECT_NE(std::string::npos, runawayErrors.find("execution timeout")) << runawayErrors;
}

}  // namespace
